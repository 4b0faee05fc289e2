#include "request.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <string_view>

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// What a handler left of a body is read and dropped to keep the connection, up to this much
// and this long; past either, the connection closes instead.
constexpr std::size_t DrainLimit = 1 << 20;
constexpr auto DrainWithin = std::chrono::seconds(5);

}  // namespace

std::string Request::contentType() const {
    auto it = message().find(http::field::content_type);
    return it == message().end() ? std::string() : std::string(it->value());
}

bool Request::hasBody() const {
    return parser_.chunked() || parser_.content_length().value_or(0) > 0;
}

Request::Read Request::readBody(char* data, std::size_t size, const networking::Limit& call) {
    if (parser_.is_done() || size == 0) return {};
    if (readFailed_) return {0, "reading the request body: an earlier read failed"};
    // A browser that stops sending must not hold the call past its limit; the time-out then
    // says what was being waited for.
    networking::Limit limit = call;
    limit.TimedOut = "reading the request body: timed out";
    if (expectsContinue() && !continued_) {
        continued_ = true;
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        auto failed = sendAll(socket_, asio::buffer(interim.data(), interim.size()), limit);
        if (!failed.empty()) return {0, failed};
    }
    // Room for large reads: the header alone left the buffer a few hundred bytes.
    if (buffer_.capacity() < BodyReadSize) buffer_.reserve(BodyReadSize);
    auto& body = parser_.get().body();
    body.data = data;
    body.size = size;
    beast::error_code ec;
    auto failed = networking::retry(socket_.native_handle(), networking::Readiness::Read, limit, ec,
                                    [&](auto& ec) {
                                        http::read(socket_, buffer_, parser_, ec);
                                        if (ec == http::error::need_buffer) ec = {};
                                    });
    if (failed.empty() && ec) {
        // The head was read whole: only the trailers can pass the head's limit now.
        failed = ec == http::error::header_limit
                     ? "reading the request body: its trailers pass 8 KiB"
                     : "reading the request body: " + ec.message();
    }
    if (!failed.empty()) {
        readFailed_ = true;
        return {0, failed};
    }
    // Read whole, the body's room goes back before the printer's answer is waited for: what
    // the connection holds until then is what came after the body, a head's worth at most.
    if (parser_.is_done()) buffer_.shrink_to_fit();
    return {size - body.size, {}};
}

bool Request::drain() {
    if (parser_.is_done()) return true;
    if (readFailed_ || bodyRefused_) return false;
    // The client waits for our go-ahead before sending: answer and close instead.
    if (expectsContinue() && !continued_) return false;
    std::array<char, 16384> scratch;
    networking::Limit limit{networking::Clock::now() + DrainWithin, "timed out", {}};
    for (std::size_t drained = 0; !parser_.is_done();) {
        if (drained > DrainLimit) return false;
        auto read = readBody(scratch.data(), scratch.size(), limit);
        if (!read.Error.empty()) return false;
        drained += read.Count;
    }
    return true;
}

bool Request::gone() {
    char byte;
    beast::error_code ec;
    socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    // Waiting bytes (a next request) or none yet both mean the browser is still there.
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
}

bool Request::expectsContinue() const {
    auto it = message().find(http::field::expect);
    return it != message().end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace server
