#include "file_stamp.h"

namespace networking {

// A program can set a file's every time back here, so no stamp shows that its bytes are the
// same: the caller reads them each time.
std::optional<FileStamp> SettledStamp(const std::string&, std::chrono::seconds) {
    return std::nullopt;
}

}  // namespace networking
