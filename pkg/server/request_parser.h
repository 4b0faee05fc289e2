#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>

namespace server {

namespace http = boost::beast::http;

// What a connection holds of a request at most: the head, a chunk line's extensions and the
// trailers each within HeadLimit; the buffer holds one body read beside them.
inline constexpr std::size_t HeadLimit = 8 << 10;
inline constexpr std::size_t BodyReadSize = 64 << 10;
inline constexpr std::size_t BufferLimit = BodyReadSize + HeadLimit;
// Each field kept costs the heap some 80 bytes besides its text: a head of empty fields within
// HeadLimit would hold twenty times its size. Browsers send a few dozen at most.
inline constexpr std::size_t HeadFieldLimit = 100;

// A request's head, with its body read into the caller's buffer piece by piece. Trailers are
// read and dropped, never kept: the bridge passes none on, and kept, each empty field would
// cost the heap twenty times its bytes.
class RequestParser final : public http::basic_parser<true> {
  public:
    using Message = http::request<http::buffer_body>;

    RequestParser();
    Message& get() { return message_; }
    const Message& get() const { return message_; }

  private:
    void on_request_impl(http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {
    }
    void on_field_impl(http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code& ec) override;

    Message message_;
    http::buffer_body::reader body_;
    std::size_t fields_ = 0;
    std::size_t trailerBytes_ = 0;
};

}  // namespace server
