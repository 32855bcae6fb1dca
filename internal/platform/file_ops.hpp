#pragma once
// Files and folders that must stay out of other users' reach and survive a crash half-way:
// modes, private folders, exclusive creation that never follows a link, durable writes and
// atomic replacement.
//
// Modes are POSIX permission bits everywhere. On Windows a mode without group and other bits
// (0700, 0600) stands for a protected ACL granting full control to Administrators, SYSTEM and the
// running user only; any other mode keeps the ACL inherited from the folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

using FileMode = unsigned;

// An open file, closed at destruction. The handle is a plain integer so this header needs no
// system header.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const;
    const std::filesystem::path& path() const { return path_; }
    // Bytes read into buffer; 0 at the end of the file.
    Result<size_t> read(char* buffer, size_t size);
    Status writeAll(std::string_view data);
    // Data and size reach the disk before this returns.
    Status sync();
    // Closes now and reports the close's own failure.
    Status close();

private:
    friend struct FileAccess;
    std::intptr_t handle_ = -1;
    std::filesystem::path path_;
};

// Opens an existing regular file for reading; a symbolic link at its name is refused.
Result<File> openForReading(const std::filesystem::path& path);
// Creates a new file for writing; fails when anything (a link included) already has that name.
// A private mode is the file's from its first moment, never set afterwards.
Result<File> createExclusive(const std::filesystem::path& path, FileMode mode);
// How a file written in place of another is protected: as the file it replaces was, or, for a new
// file, as its folder hands down. Private data uses a FileMode instead.
struct FileSecurity {
    FileMode mode = 0644;  // POSIX permission bits
    // Windows: the file's own part of its access list in SDDL ("D:P(A;;FA;;;BA)..."): protected
    // or not, and the entries set on the file itself. The entries its folder hands down come from
    // the folder again. Empty or "D:": only what the folder hands down.
    std::string ownAcl;
};
// The protection of an existing file (not following a link), to give the file that replaces it.
Result<FileSecurity> securityOf(const std::filesystem::path& path);
// The file's own part of an access list written in SDDL: "D:", "P" when it is protected from its
// folder, then every entry not marked inherited ("ID"); a protected list keeps all its entries.
std::string ownPartOfAcl(std::string_view daclSddl);
// Creates a new file for writing with the given protection; fails when anything has that name.
Result<File> createExclusive(const std::filesystem::path& path, const FileSecurity& security);

// Opens a file for appending, creating it with mode when missing; a link at its name is refused.
// Returns a C runtime descriptor (for loggers that write to a descriptor).
Result<int> openAppend(const std::filesystem::path& path, FileMode mode);

struct FileInfo {
    bool exists = false;
    bool isRegular = false;
    bool isDirectory = false;
    bool isLink = false;  // a symbolic link or another reparse point; never followed
    // Permission bits (Windows: 0600/0700 when nobody else may read or write it, 0644/0755 when
    // others may read it, 0666/0777 when others may write it).
    FileMode mode = 0;
    uint64_t size = 0;
    bool ownedByUs = false;         // owned by the running user (or, on Windows, Administrators/SYSTEM)
    bool othersMayWrite = false;    // someone besides the owner may change or replace it
    bool othersMayRead = false;     // someone besides the owner may read it (a folder: list it)
};
// Facts about the name itself, without following a link; exists is false when nothing has it.
Result<FileInfo> fileInfo(const std::filesystem::path& path);

Status setMode(const std::filesystem::path& path, FileMode mode);

// Creates dir and its missing parents; every folder created gets mode (whatever the umask).
Status createDirectories(const std::filesystem::path& dir, FileMode mode);

// A folder only this user can reach (0700; Windows: the protected ACL), created when missing.
// An existing one is accepted only when it is a real folder of ours that nobody else may write,
// and its mode is narrowed again where it was widened.
Status ensurePrivateDir(const std::filesystem::path& dir);
// The product's data folder, which says what the service (running as SYSTEM) fetches and installs:
// everyone may read it, only Administrators and SYSTEM may change it (POSIX: 0755). Created with
// that ACL when missing; an existing one, which a user may have made or widened before the service
// first ran, gets it again, with Administrators as its owner where the process may set that.
Status ensureAdminOnlyDir(const std::filesystem::path& dir);
// The log folder inside it, shared by the service and the user's programs: everyone may read it and
// add files, and each file belongs to whoever created it, so nobody can rewrite another's log
// (POSIX: 0755 owned by the service's user). Created when missing, its ACL set again otherwise.
Status ensureSharedLogDir(const std::filesystem::path& dir);

// Every folder from root down to dir, both included, must be a real folder (not a link) owned by
// us (on Windows Administrators and SYSTEM count as us) that nobody else may write into; the error
// names the first that is not. Folders above root, the system's own, are not judged.
Status checkTrustedFolders(const std::filesystem::path& root, const std::filesystem::path& dir);
// Whether path lies inside root (or is root), compared as written.
bool isInside(const std::filesystem::path& root, const std::filesystem::path& path);

// The same folder made fresh: a link or file at its name is removed, a private folder of ours is
// emptied away, then the folder is created anew. A folder of another user, or one that others
// could write into, is refused rather than trusted or descended into. Call it inside a private
// folder, so nobody can put anything at the name in between.
Status createFreshPrivateDir(const std::filesystem::path& dir);

// Makes a rename or a new file in dir survive a power loss (POSIX: fsync of the folder; Windows:
// nothing to do, replacements are written through).
Status syncDir(const std::filesystem::path& dir);
// Gives from the name to in one step, replacing what was there, written through to the disk.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies source into a new file dest (created exclusively, mode applied), synced to the disk;
// onData sees every chunk copied, so a caller can hash exactly the bytes written.
Status copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& dest, FileMode mode,
                     const std::function<void(std::string_view)>& onData = {});
Status copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& dest,
                     const FileSecurity& security, const std::function<void(std::string_view)>& onData = {});
// Writes a whole file so that readers see the old content or the new, never a part: a new file
// beside it, synced, then renamed over the target, the folder synced.
Status writeFileAtomic(const std::filesystem::path& target, std::string_view data, FileMode mode);
// Reads a whole regular file without following a link at its name, refusing one over maxBytes.
Result<std::string> readFileNoFollow(const std::filesystem::path& path, uint64_t maxBytes);

// Removes one name without following it (a link is removed, not its target); missing is fine.
Status removeFile(const std::filesystem::path& path);

// Whether err says a file is in use or locked for the moment (Windows' sharing and access
// violations): an operation worth trying again a little later.
bool isInUse(const Error& err);
// The kind of such an error.
inline constexpr const char* kInUseKind = "in_use";

struct Replacement {
    bool movedAside = false;  // the file that had the name now lives at aside
};
// Gives from the name to, as replaceFile does. When to cannot be replaced because it is in use
// (Windows refuses to replace or delete a running program but lets it be renamed), to is renamed
// to aside first; when from then cannot take the name, to gets it back. aside must be free.
Result<Replacement> replaceFileMovingAside(const std::filesystem::path& from, const std::filesystem::path& to,
                                           const std::filesystem::path& aside);

enum class Removal { Removed, AtRestart };
// Removes a file; one in use is marked to be removed when the machine restarts instead (Windows,
// for an administrator; a POSIX host removes an open file at once). Missing is fine.
Result<Removal> removeFileOrAtRestart(const std::filesystem::path& path);

}  // namespace lumitrove::platform
