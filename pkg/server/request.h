#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>

#include "networking/socket.h"
#include "printer/printer.h"
#include "request_parser.h"

namespace server {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Response = http::response<http::string_body>;
using Parser = RequestParser;

// Writes all of buffers to the browser's non-blocking socket, waiting as limit allows. Empty,
// or why it failed: the wait's own text, or that the browser went away.
template <typename Buffers>
std::string sendAll(tcp::socket& socket, const Buffers& buffers, const networking::Limit& limit) {
    boost::beast::buffers_suffix<Buffers> left(buffers);
    while (boost::beast::buffer_bytes(left) > 0) {
        boost::system::error_code ec;
        auto ended =
            networking::retry(socket.native_handle(), networking::Readiness::Write, limit, ec,
                              [&](auto& ec) { left.consume(socket.write_some(left, ec)); });
        if (!ended.empty()) return ended;
        if (ec) return "the browser went away: " + ec.message();
    }
    return {};
}

// The browser's request: its header is read, its body is read on demand from the connection,
// which never blocks.
class Request final : public printer::IncomingRequest {
  public:
    Request(tcp::socket& socket, boost::beast::flat_buffer& buffer, Parser& parser)
        : socket_(socket), buffer_(buffer), parser_(parser) {}

    const http::request<http::buffer_body>& message() const { return parser_.get(); }
    tcp::socket& socket() { return socket_; }

    std::string contentType() const override;
    bool hasBody() const override;
    Read readBody(char* data, std::size_t size, const networking::Limit& limit) override;
    bool gone() override;
    // Whether the connection carries the next request after this one's answer: the browser
    // keeps it, and what the handler left of the body is read first, within bounds. False
    // when it has to close instead, as after a failed read or a refused body.
    bool keepAlive() { return parser_.get().keep_alive() && drain(); }
    // What is left of the body is never read: if any is, the connection closes after the
    // answer.
    void refuseBody() { bodyRefused_ = true; }
    // Whether the body was left unread, in part or whole.
    bool bodyLeft() const { return !parser_.is_done(); }

    // Keeps the printer's connection of this request's call until the browser has its answer:
    // it closes with the request.
    void closeAfterAnswer(networking::SpentConnection printer) { printer_ = std::move(printer); }

    // The Access-Control-Allow-Origin value that the origin list gave this request.
    const std::string& allowOrigin() const { return allowOrigin_; }
    void allowOrigin(std::string origin) { allowOrigin_ = std::move(origin); }

  private:
    bool drain();
    bool expectsContinue() const;

    tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    networking::SpentConnection printer_;
    std::string allowOrigin_ = "*";
    bool continued_ = false;
    bool readFailed_ = false;
    bool bodyRefused_ = false;
};

}  // namespace server
