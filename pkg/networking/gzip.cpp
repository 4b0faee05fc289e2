#include "gzip.h"

namespace networking {

Gunzip::Gunzip() : piece_(1 << 16) {
    // 16 + the largest window: gzip's header and trailer, nothing else.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() {
    if (ready_) inflateEnd(&stream_);
}

std::string Gunzip::feed(std::string_view input, const Output& out) {
    if (!ready_) return "cannot decode the printer's gzip answer: out of memory";
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    while (!finished_ && (stream_.avail_in > 0 || stream_.avail_out == 0)) {
        stream_.next_out = reinterpret_cast<Bytef*>(piece_.data());
        stream_.avail_out = static_cast<uInt>(piece_.size());
        int result = inflate(&stream_, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            finished_ = true;
        } else if (result != Z_OK) {
            return "the printer's gzip answer is damaged";
        }
        std::size_t made = piece_.size() - stream_.avail_out;
        if (made == 0) continue;
        if (auto failed = out({piece_.data(), made}); !failed.empty()) return failed;
    }
    return {};
}

}  // namespace networking
