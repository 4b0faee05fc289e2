#pragma once

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace networking {

// Decodes a gzip body as it arrives, in pieces of bounded size whatever it inflates to.
class Gunzip {
  public:
    // Takes each decoded piece; an error text it returns stops the decoding with it.
    using Output = std::function<std::string(std::string_view)>;

    Gunzip();
    ~Gunzip();
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;

    std::string feed(std::string_view input, const Output& out);
    // The whole stream was decoded; bytes after it are ignored.
    bool finished() const { return finished_; }

  private:
    z_stream stream_{};
    bool ready_ = false;
    bool finished_ = false;
    std::vector<char> piece_;
};

}  // namespace networking
