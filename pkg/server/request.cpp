#include "request.h"

#include <spdlog/fmt/fmt.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <string_view>

#include "networking/socket_wait.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// What one read of a request body takes from the socket at most.
constexpr std::size_t BodyReadSize = 1 << 16;

}  // namespace

std::string head(const Response& response) {
    std::string out =
        fmt::format("HTTP/{}.{} {} {}\r\n", response.version() / 10, response.version() % 10,
                    response.result_int(), std::string_view(response.reason()));
    for (const auto& field : response) {
        out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    return out.append("\r\n");
}

std::string Request::ContentType() const {
    auto it = Message().find(http::field::content_type);
    return it == Message().end() ? std::string() : std::string(it->value());
}

bool Request::HasBody() const {
    return parser_.chunked() || parser_.content_length().value_or(0) > 0;
}

Request::Read Request::ReadBody(char* data, std::size_t size, printer::Deadline until) {
    if (parser_.is_done() || size == 0) return {};
    if (readFailed_) return {0, "reading the request body: an earlier read failed"};
    beast::error_code ec;
    if (expectsContinue() && !continued_) {
        continued_ = true;
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(socket_, asio::buffer(interim.data(), interim.size()), ec);
        if (ec) return {0, ec.message()};
    }
    // Room for large reads: the header alone left the buffer a few hundred bytes.
    if (buffer_.capacity() < BodyReadSize) buffer_.reserve(BodyReadSize);
    auto& body = parser_.get().body();
    body.data = data;
    body.size = size;
    // Read without blocking, waiting in between: a browser that stops sending must not hold
    // the call past its deadline.
    std::string failed;
    socket_.non_blocking(true, ec);
    while (!ec) {
        http::read(socket_, buffer_, parser_, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec != asio::error::would_block && ec != asio::error::try_again) break;
        ec = {};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            !networking::waitForSocket(socket_, networking::Readiness::Read, left)) {
            failed = "reading the request body: timed out";
            break;
        }
    }
    beast::error_code ignored;
    socket_.non_blocking(false, ignored);
    if (ec) failed = "reading the request body: " + ec.message();
    if (!failed.empty()) {
        readFailed_ = true;
        return {0, failed};
    }
    return {size - body.size, {}};
}

bool Request::Drain() {
    if (parser_.is_done()) return true;
    if (readFailed_) return false;
    // The client waits for our go-ahead before sending: answer and close instead.
    if (expectsContinue() && !continued_) return false;
    std::array<char, 16384> scratch;
    while (!parser_.is_done()) {
        auto read = ReadBody(scratch.data(), scratch.size(), printer::Deadline::max());
        if (!read.Error.empty()) return false;
    }
    return true;
}

bool Request::Gone() {
    char byte;
    beast::error_code ec, ignored;
    socket_.non_blocking(true, ec);
    if (!ec) socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    socket_.non_blocking(false, ignored);
    // Waiting bytes (a next request) or none yet both mean the browser is still there.
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
}

void Request::Queue(std::string piece) {
    if (!streamed_) {
        streamed_ = true;
        // The route's headers, as a held answer would have had them.
        response_.result(http::status::ok);
        response_.set(http::field::content_type, "application/json");
        response_.chunked(true);
        response_.keep_alive(parser_.get().keep_alive() && parser_.is_done());
        queue_.Push(head(response_));
    }
    if (piece.empty()) return;  // an empty chunk would end the answer
    queue_.Push(fmt::format("{:x}\r\n", piece.size()));
    queue_.Push(std::move(piece));
    queue_.Push("\r\n");
}

void Request::End() {
    queue_.Push("0\r\n\r\n");
    ended_ = true;
}

std::string Request::Send() {
    beast::error_code ec, ignored;
    socket_.non_blocking(true, ec);
    while (!ec && !queue_.Empty()) queue_.Consume(socket_.write_some(queue_.Front(), ec));
    socket_.non_blocking(false, ignored);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
    return ec ? ec.message() : std::string();
}

void Request::WaitToSend(printer::Deadline until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    networking::waitForSocket(socket_, networking::Readiness::Write, left);
}

bool Request::expectsContinue() const {
    auto it = Message().find(http::field::expect);
    return it != Message().end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace server
