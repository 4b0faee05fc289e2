#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace networking {

using Clock = std::chrono::steady_clock;
using AnswerParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// One HTTP connection to a printer, over TLS or plain, whose every step ends by one deadline.
// It runs its steps on an I/O context of its own, so the thread that calls waits and nothing
// else does; it is closed when it goes. Failures are returned as error texts, empty on success.
class Connection {
  public:
    // timeout: the error text once the deadline has passed.
    Connection(Clock::time_point deadline, std::string timeout);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Looked at every 100 ms while a step waits; a text it returns ends the step with it.
    void Watch(std::function<std::string()> check) { watch_ = std::move(check); }
    // The deadline, or what the watch says, when either ends the call now.
    std::string Check();

    // Connects from localAddress when one is given, then, with tls, makes a TLS handshake.
    std::string Open(const std::string& host, std::uint16_t port,
                     const std::optional<std::string>& localAddress,
                     boost::asio::ssl::context* tls);
    std::string Write(std::string_view bytes);
    // Reads an answer's header; interim (1xx) answers are skipped.
    std::string ReadHeader(std::optional<AnswerParser>& parser);
    // Reads some of the body into the parser's buffer.
    std::string ReadSome(AnswerParser& parser);

  private:
    template <typename Start>
    std::string run(const char* doing, Start start);
    std::string connect(const std::string& host, std::uint16_t port,
                        const std::optional<std::string>& localAddress);
    std::string handshake(const std::string& host, boost::asio::ssl::context& tls);

    boost::asio::io_context context_{1};
    boost::asio::ip::tcp::resolver resolver_{context_};
    boost::asio::ip::tcp::socket socket_{context_};
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    boost::beast::flat_buffer buffer_;
    Clock::time_point deadline_;
    std::string timeout_;
    std::function<std::string()> watch_;
    Clock::time_point nextWatch_;
};

}  // namespace networking
