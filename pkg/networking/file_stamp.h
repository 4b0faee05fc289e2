#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace networking {

// What the system records of a file's identity and last change. Two equal stamps of a settled
// file, taken at different times, mean that its bytes did not change in between.
struct FileStamp {
    std::array<std::int64_t, 5> Fields{};
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at file (UTF-8) now, when it has settled: unchanged for at
// least `settled`, far longer than the coarsest clock a file system stamps changes with, so
// that any later change gives another stamp. None when it has not, or cannot be looked up.
std::optional<FileStamp> settledStamp(const std::string& file, std::chrono::seconds settled);

// A whole file, read through one open of it.
struct FileBytes {
    std::string Bytes;
    // The stamp of the very file read, taken before its bytes, when it has settled and the
    // kernel keeps its change times itself (a local file system). None on a network or
    // user-space file system, whose stat may come from a cache or times from elsewhere, nor
    // on Windows, where any program can set a file's every time.
    std::optional<FileStamp> Stamp;
    std::string Error;  // "cannot be opened", "cannot be read" or "is larger than ..."
};
// Reads no more than limit bytes, and nothing but a regular file (a pipe or device
// could block or never end).
FileBytes readWholeFile(const std::string& file, std::chrono::seconds settled, std::size_t limit);

// The error of a file over limit bytes.
inline std::string tooLarge(std::size_t limit) {
    return "is larger than " + std::to_string(limit / 1024) + " KiB";
}

}  // namespace networking
