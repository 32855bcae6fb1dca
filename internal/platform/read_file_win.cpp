#include <windows.h>

#include "internal/platform/read_file.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<FileIdentity> identityOf(HANDLE h, const std::string& shown) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return win::lastError("stat", shown);
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

class WinReadFile final : public ReadFile {
public:
    WinReadFile(win::Handle h, std::string shown, FileIdentity id)
        : h_(std::move(h)), shown_(std::move(shown)), id_(id) {}

    Result<size_t> readAt(uint64_t offset, char* buf, size_t size) override {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        if (!::ReadFile(h_.get(), buf, want, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
            return win::lastError("read", shown_);
        }
        return static_cast<size_t>(got);
    }
    Result<uint64_t> size() override {
        LARGE_INTEGER n{};
        if (!GetFileSizeEx(h_.get(), &n)) return win::lastError("stat", shown_);
        return static_cast<uint64_t>(n.QuadPart);
    }
    FileIdentity identity() const override { return id_; }

private:
    win::Handle h_;
    std::string shown_;
    FileIdentity id_;
};

}  // namespace

Result<std::unique_ptr<ReadFile>> openReadFile(const std::filesystem::path& path) {
    win::Handle h(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (!h) return win::lastError("open", path.string());
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return Error("open " + path.string() + ": not a regular file");
    auto id = identityOf(h.get(), path.string());
    if (!id) return id.error();
    return std::unique_ptr<ReadFile>(std::make_unique<WinReadFile>(std::move(h), path.string(), *id));
}

Result<FileIdentity> fileIdentity(const std::filesystem::path& path) {
    // No access rights are needed to read a file's identity; folders need the backup flag.
    win::Handle h(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return win::lastError("stat", path.string());
    return identityOf(h.get(), path.string());
}

}  // namespace lumitrove::platform
