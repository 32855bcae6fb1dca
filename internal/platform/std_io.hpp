#pragma once
// File descriptors of the C runtime for the log files: appending opens, whole writes, and
// pointing standard output and standard error at a file. Descriptors are the C runtime's own on
// every host, so one int names a log file everywhere.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove::platform {

// Opens a file for appending only, creating it (owner read/write, others read) when missing.
// Every write lands at the end of the file, also when other descriptors append to it too.
Result<int> openAppend(const std::filesystem::path& path);

// Writes all of data, resuming after short or interrupted writes; false when a write failed.
bool writeAll(int fd, std::string_view data);

// Flushes the file's data to the disk; failures are ignored (a log is not worth failing for).
void syncFile(int fd);
void closeFile(int fd);

// Flushes the C and C++ streams, then points descriptors 1 and 2 (and on Windows the process's
// standard handles) at fd.
void redirectStdStreams(int fd);

// Opens a file for reading in binary mode by its UTF-8 name, letting others write, rename and
// delete it meanwhile; nullptr with errno set when it cannot be opened.
std::FILE* openForBinaryRead(std::string_view utf8Path);

// The size of an open file.
Result<uint64_t> openFileSize(std::FILE* file);

}  // namespace lumitrove::platform
