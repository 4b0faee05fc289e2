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

#include "socket_wait.h"

namespace networking {

using Clock = std::chrono::steady_clock;
using AnswerParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
class Connection;

// The connection's socket as a blocking stream, for TLS and HTTP to run on, whose every read
// and write ends by the connection's deadline: each one runs without blocking and, when the
// socket is not ready, waits for it no longer than the connection allows.
class DeadlineSocket {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using lowest_layer_type = boost::asio::ip::tcp::socket;

    DeadlineSocket(boost::asio::ip::tcp::socket& socket, Connection& connection)
        : socket_(socket), connection_(connection) {}

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_; }
    const lowest_layer_type& lowest_layer() const { return socket_; }

    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec);
    template <typename Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec);
    // The forms that throw, which the stream requirements ask for; only the others are used.
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers) {
        return checked([&](auto& ec) { return read_some(buffers, ec); });
    }
    template <typename Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return checked([&](auto& ec) { return write_some(buffers, ec); });
    }

  private:
    // Tries operation until it does not find the socket unready, waiting in between.
    template <typename Operation>
    std::size_t whenReady(Readiness ready, boost::system::error_code& ec, Operation operation);

    template <typename Operation>
    static std::size_t checked(Operation operation) {
        boost::system::error_code ec;
        std::size_t count = operation(ec);
        if (ec) throw boost::system::system_error(ec);
        return count;
    }

    boost::asio::ip::tcp::socket& socket_;
    Connection& connection_;
};

// One HTTP connection to a printer, over TLS or plain, whose every step ends by one deadline.
// It is closed when it goes. Failures are returned as error texts, empty on success.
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
    // Reads some of the body into the parser's buffer: what has arrived, waiting only while
    // nothing has.
    std::string ReadSome(AnswerParser& parser);

    // Waits until the socket is ready; false, with the reason kept, once the call must end
    // or when a read is to take only what has arrived.
    bool Wait(Readiness ready);

  private:
    std::string connect(const std::string& host, std::uint16_t port,
                        const std::optional<std::string>& localAddress);
    std::string handshake(const std::string& host, boost::asio::ssl::context& tls);
    std::string failure(const char* doing, const boost::system::error_code& ec) const;
    std::string readFailure(const boost::system::error_code& ec) const;

    // The socket needs a context to belong to; nothing runs on it.
    boost::asio::io_context context_{1};
    boost::asio::ip::tcp::socket socket_{context_};
    DeadlineSocket plain_{socket_, *this};
    std::optional<boost::asio::ssl::stream<DeadlineSocket>> tls_;
    boost::beast::flat_buffer buffer_;
    Clock::time_point deadline_;
    std::string timeout_;
    std::function<std::string()> watch_;
    Clock::time_point nextWatch_;
    std::string ended_;  // why the call ended early, when it did
    bool arrivedOnly_ = false;
};

template <typename Operation>
std::size_t DeadlineSocket::whenReady(Readiness ready, boost::system::error_code& ec,
                                      Operation operation) {
    for (;;) {
        std::size_t count = operation();
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
            return count;
        }
        if (!connection_.Wait(ready)) return 0;  // ec says would_block; the connection says why
    }
}

template <typename Buffers>
std::size_t DeadlineSocket::read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return whenReady(Readiness::Read, ec, [&] { return socket_.read_some(buffers, ec); });
}

template <typename Buffers>
std::size_t DeadlineSocket::write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return whenReady(Readiness::Write, ec, [&] { return socket_.write_some(buffers, ec); });
}

}  // namespace networking
