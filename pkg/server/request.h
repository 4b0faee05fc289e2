#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>

#include "answer_queue.h"
#include "printer/printer.h"

namespace server {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Response = http::response<http::string_body>;
using Parser = http::request_parser<http::buffer_body>;

// The status line and the header fields, as one block: written with the body in one call,
// this costs a fraction of Beast's serializer, which spends a buffer on every field.
std::string head(const Response& response);

// The browser's request (its header is read, its body is read on demand) and its
// connection, which carries an answer too large to hold as it arrives.
class Request final : public printer::IncomingRequest, public printer::Browser {
  public:
    Request(tcp::socket& socket, boost::beast::flat_buffer& buffer, Parser& parser,
            Response& response)
        : socket_(socket), buffer_(buffer), parser_(parser), response_(response) {}

    const http::request<http::buffer_body>& Message() const { return parser_.get(); }

    std::string ContentType() const override;
    bool HasBody() const override;
    Read ReadBody(char* data, std::size_t size, printer::Deadline until) override;
    // Reads what the handler left of the body, so the connection can carry the next
    // request. False when the connection has to close instead, as after a failed read.
    bool Drain();

    bool Gone() override;
    void Queue(std::string piece) override;
    void End() override;
    std::size_t Queued() const override { return queue_.Size(); }
    std::string Send() override;
    void WaitToSend(printer::Deadline until) override;

    // The Access-Control-Allow-Origin value that the origin list gave this request.
    const std::string& AllowOrigin() const { return allowOrigin_; }
    void AllowOrigin(std::string origin) { allowOrigin_ = std::move(origin); }

    // The answer went out as it arrived, rather than through the response.
    bool Streamed() const { return streamed_; }
    // ...and went out whole, so the connection can carry on.
    bool StreamedWhole() const { return ended_ && queue_.Empty(); }

  private:
    bool expectsContinue() const;

    tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    Response& response_;
    std::string allowOrigin_ = "*";
    bool continued_ = false;
    bool readFailed_ = false;
    bool streamed_ = false;
    bool ended_ = false;
    AnswerQueue queue_;
};

}  // namespace server
