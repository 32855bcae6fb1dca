#pragma once
// Path rules for both Windows and POSIX as pure functions. LOR's files carry Windows paths, so the
// connector must be able to apply either rule set on any host; hostPathStyle() picks the host's.
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::lor {

enum class PathStyle { Posix, Windows };

// The rule set of the machine we run on.
PathStyle hostPathStyle();

// Lexical clean-up: one separator between elements, "." elements dropped, ".." resolved against
// the element before it where there is one (and dropped at the root). Windows output uses
// backslashes and keeps a drive ("C:") or UNC ("\\host\share") prefix. An empty result is ".".
std::string normalizePath(PathStyle style, std::string_view path);

// Joins two elements with the style's separator and normalises; empty elements are left out.
// Joining nothing but empty elements gives "".
std::string joinPath(PathStyle style, std::string_view a, std::string_view b);

// The last element, ignoring trailing separators; "." for an empty path, the separator for a root.
std::string baseName(PathStyle style, std::string_view path);

// POSIX: begins with "/". Windows: a drive followed by a separator, or a UNC path.
bool isAbsolutePath(PathStyle style, std::string_view path);

// Length of the Windows volume prefix ("C:" or "\\host\share"); 0 for POSIX.
size_t volumeNameLength(PathStyle style, std::string_view path);

// Host-rule shorthands.
inline std::string normalizePath(std::string_view p) { return normalizePath(hostPathStyle(), p); }
inline std::string joinPath(std::string_view a, std::string_view b) { return joinPath(hostPathStyle(), a, b); }
inline std::string baseName(std::string_view p) { return baseName(hostPathStyle(), p); }
inline bool isAbsolutePath(std::string_view p) { return isAbsolutePath(hostPathStyle(), p); }

// The check every LOR file reader applies before it touches a file: no "..", no over-long path,
// no character in the file name that Windows forbids.
Status validateFilePath(std::string_view path, PathStyle style = hostPathStyle());

}  // namespace lumitrove::lor
