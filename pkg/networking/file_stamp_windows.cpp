#include <windows.h>

#include <filesystem>
#include <memory>

#include "file_stamp.h"

namespace networking {

namespace {

struct HandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleClose>;

}  // namespace

// Any program can set a file's every time here, so no stamp shows that its bytes are the same:
// the caller reads them each time.
std::optional<FileStamp> settledStamp(const std::string&, std::chrono::seconds) {
    return std::nullopt;
}

FileBytes readWholeFile(const std::string& file, std::chrono::seconds, std::size_t limit) {
    FileBytes read;
    // The name is UTF-8; through a path it opens whatever the code page.
    std::filesystem::path path(std::u8string(file.begin(), file.end()));
    HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        read.Error = "cannot be opened";
        return read;
    }
    Handle in(opened);
    // Nothing but a file on a disk: a link may lead to a pipe or a device, whose reads could
    // block or never end.
    if (GetFileType(in.get()) != FILE_TYPE_DISK) return {{}, std::nullopt, "cannot be read"};
    // In blocks: a character at a time costs as much as the system calls.
    char block[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), block, sizeof block, &got, nullptr)) {
            return {{}, std::nullopt, "cannot be read"};
        }
        if (got == 0) return read;
        if (read.Bytes.size() + got > limit) return {{}, std::nullopt, tooLarge(limit)};
        read.Bytes.append(block, got);
    }
}

}  // namespace networking
