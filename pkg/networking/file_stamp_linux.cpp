#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "file_stamp.h"

namespace networking {

namespace {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The change time (ctime) moves with every write, rename, or change of the other times, and
// no program sets it: with the inode, it tells one content from the next.
std::optional<FileStamp> settledStamp(const struct stat& status, std::chrono::seconds settled) {
    timespec now{};
    if (!S_ISREG(status.st_mode) || clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    // Also none for a change stamped after now, as after the clock was set back.
    if (nanoseconds(now) - nanoseconds(status.st_ctim) <
        std::chrono::nanoseconds(settled).count()) {
        return std::nullopt;
    }
    return FileStamp{{static_cast<std::int64_t>(status.st_dev),
                      static_cast<std::int64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size), nanoseconds(status.st_mtim),
                      nanoseconds(status.st_ctim)}};
}

// File systems whose times the kernel sets from its own clock when it changes a file here.
bool keepsItsOwnTimes(int descriptor) {
    struct statfs system {};
    if (fstatfs(descriptor, &system) != 0) return false;
    switch (system.f_type) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
}

class Descriptor {
  public:
    explicit Descriptor(int value) : value_(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (value_ >= 0) close(value_);
    }
    int get() const { return value_; }

  private:
    int value_;
};

}  // namespace

std::optional<FileStamp> settledStamp(const std::string& file, std::chrono::seconds settled) {
    struct stat status {};
    if (stat(file.c_str(), &status) != 0) return std::nullopt;
    return settledStamp(status, settled);
}

FileBytes readWholeFile(const std::string& file, std::chrono::seconds settled, std::size_t limit) {
    FileBytes read;
    // Not blocking: opening a named pipe would wait for a writer.
    Descriptor in(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) {
        read.Error = "cannot be opened";
        return read;
    }
    struct stat status {};
    if (fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return {{}, std::nullopt, "cannot be read"};
    }
    if (keepsItsOwnTimes(in.get())) read.Stamp = settledStamp(status, settled);
    char block[4096];
    for (;;) {
        ssize_t got = ::read(in.get(), block, sizeof block);
        if (got > 0) {
            if (read.Bytes.size() + static_cast<std::size_t>(got) > limit) {
                return {{}, std::nullopt, tooLarge(limit)};
            }
            read.Bytes.append(block, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return read;
        } else if (errno != EINTR) {
            return {{}, std::nullopt, "cannot be read"};
        }
    }
}

}  // namespace networking
