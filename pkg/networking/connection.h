#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "socket_wait.h"

namespace networking {

using Clock = std::chrono::steady_clock;
using AnswerParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// One HTTP connection to a printer, over TLS or plain, whose every step ends by one deadline:
// the socket never blocks, and whenever it is not ready the step waits for it no longer than
// the deadline allows. It is closed when it goes. Failures are returned as error texts, empty
// on success.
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
                     const std::optional<std::string>& localAddress, SSL_CTX* tls);
    std::string Write(std::string_view bytes);
    // Reads an answer's header; interim (1xx) answers are skipped.
    std::string ReadHeader(std::optional<AnswerParser>& parser);
    // Reads some of the body into the parser's buffer: what has arrived, waiting only while
    // nothing has.
    std::string ReadSome(AnswerParser& parser);

  private:
    std::string connect(const std::string& host, std::uint16_t port,
                        const std::optional<std::string>& localAddress);
    std::string handshake(const std::string& host, SSL_CTX* tls);
    // Runs one TLS operation until it is done, waiting whenever it wants the socket (or, when
    // it may not wait, failing with would_block).
    template <typename Operation>
    void tlsStep(Operation operation, bool mayWait, boost::system::error_code& ec);
    boost::system::error_code tlsError(int result);
    // The same for one read or write on the plain socket; what it moved.
    template <typename Operation>
    std::size_t plainStep(Operation operation, Readiness ready, bool mayWait,
                          boost::system::error_code& ec);
    // Reads what has arrived into the buffer, waiting for something only when mayWait.
    void receive(bool mayWait, boost::system::error_code& ec);
    // Waits until the socket is ready; false, with the reason kept, once the call must end.
    bool wait(Readiness ready);
    std::string failure(const char* doing, const boost::system::error_code& ec) const;
    std::string readFailure(const boost::system::error_code& ec) const;

    // The socket needs a context to belong to; nothing runs on it, and nothing may add a timer
    // to it: on Windows the first timer starts a thread for the context.
    boost::asio::io_context context_{1};
    boost::asio::ip::tcp::socket socket_{context_};
    std::unique_ptr<SSL, decltype(&SSL_free)> tls_{nullptr, SSL_free};
    boost::beast::flat_buffer buffer_;
    Clock::time_point deadline_;
    std::string timeout_;
    std::function<std::string()> watch_;
    Clock::time_point nextWatch_;
    std::string ended_;  // why the call ended early, when it did
};

}  // namespace networking
