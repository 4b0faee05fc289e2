#include <filesystem>
#include <fstream>

#include "file_stamp.h"

namespace networking {

// Any program can set a file's every time here, so no stamp shows that its bytes are the same:
// the caller reads them each time.
std::optional<FileStamp> SettledStamp(const std::string&, std::chrono::seconds) {
    return std::nullopt;
}

FileBytes ReadWholeFile(const std::string& file, std::chrono::seconds, std::size_t limit) {
    FileBytes read;
    // The name is UTF-8; through a path it opens whatever the code page.
    std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())),
                     std::ios::binary);
    if (!in) {
        read.Error = "cannot be opened";
        return read;
    }
    // In blocks: a character at a time costs as much as the system calls.
    char block[4096];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        auto got = static_cast<std::size_t>(in.gcount());
        if (read.Bytes.size() + got > limit) return {{}, std::nullopt, TooLarge(limit)};
        read.Bytes.append(block, got);
    }
    if (in.bad()) return {{}, std::nullopt, "cannot be read"};
    return read;
}

}  // namespace networking
