#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace networking {

// What the system records of a file's identity and last change. Two equal stamps of a settled
// file, taken at different times, mean that its bytes did not change in between.
struct FileStamp {
    std::array<std::int64_t, 7> Fields{};
    bool operator==(const FileStamp&) const = default;
};

// The stamp of file (UTF-8) now, when it has settled: unchanged for at least `settled`, far
// longer than the coarsest clock a file system stamps changes with, so that any later change
// gives another stamp. None when it has not, when it cannot be read, or where the system
// records no change that a program cannot set back (Windows): the caller reads the file.
std::optional<FileStamp> SettledStamp(const std::string& file, std::chrono::seconds settled);

}  // namespace networking
