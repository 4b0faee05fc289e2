#include <sys/stat.h>

#include <ctime>

#include "file_stamp.h"

namespace networking {

// The change time (ctime) moves with every write, rename onto the name, or change of the other
// times, and no program sets it back: with the inode, it tells one content from the next.
std::optional<FileStamp> SettledStamp(const std::string& file, std::chrono::seconds settled) {
    struct stat status {};
    timespec now{};
    if (stat(file.c_str(), &status) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return std::nullopt;
    }
    // A change stamped in the future (a clock set back) never settles.
    if (status.st_ctim.tv_sec > now.tv_sec - settled.count()) return std::nullopt;
    return FileStamp{{static_cast<std::int64_t>(status.st_dev),
                      static_cast<std::int64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size), status.st_mtim.tv_sec,
                      status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec}};
}

}  // namespace networking
