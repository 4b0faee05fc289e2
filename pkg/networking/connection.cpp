#include "connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <vector>

namespace networking {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto WatchEvery = std::chrono::milliseconds(100);

}  // namespace

Connection::Connection(Clock::time_point deadline, std::string timeout)
    : deadline_(deadline), timeout_(std::move(timeout)), nextWatch_(Clock::now() + WatchEvery) {}

std::string Connection::Check() {
    auto now = Clock::now();
    if (now >= deadline_) return timeout_;
    if (!watch_ || now < nextWatch_) return {};
    nextWatch_ = now + WatchEvery;
    return watch_();
}

// Starts one asynchronous step and runs it to its end. The deadline or the watch ends it early
// by closing the connection, which completes the step at once; its handler still has to run,
// since it points into this frame.
template <typename Start>
std::string Connection::run(const char* doing, Start start) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    std::string ended;
    while (!result) {
        if (ended.empty()) {
            ended = Check();
            if (!ended.empty()) {
                beast::error_code ignored;
                resolver_.cancel();
                socket_.close(ignored);
            }
        }
        context_.restart();
        if (ended.empty()) {
            context_.run_one_until(watch_ ? std::min(deadline_, nextWatch_) : deadline_);
        } else {
            context_.run_one();
        }
    }
    if (!ended.empty()) return ended;
    if (!*result) return {};
    return std::string(doing) + ": " + result->message();
}

std::string Connection::Open(const std::string& host, std::uint16_t port,
                             const std::optional<std::string>& localAddress, ssl::context* tls) {
    auto failed = connect(host, port, localAddress);
    if (failed.empty() && tls) failed = handshake(host, *tls);
    return failed;
}

std::string Connection::connect(const std::string& host, std::uint16_t port,
                                const std::optional<std::string>& localAddress) {
    beast::error_code ec;
    std::vector<tcp::endpoint> candidates;
    if (auto address = asio::ip::make_address(host, ec); !ec) {
        candidates.emplace_back(address, port);
    } else {
        // Only a name that a redirect gave needs looking up; the printer's own is an address.
        tcp::resolver::results_type found;
        auto doing = "cannot find the address of " + host;
        auto failed = run(doing.c_str(), [&](auto done) {
            resolver_.async_resolve(
                host, std::to_string(port),
                [&found, done](beast::error_code ec, tcp::resolver::results_type results) mutable {
                    found = std::move(results);
                    done(ec);
                });
        });
        if (!failed.empty()) return failed;
        for (const auto& entry : found) candidates.push_back(entry.endpoint());
    }

    std::string failed = "cannot connect to " + host + ": no address";
    for (const auto& at : candidates) {
        socket_.close(ec);
        socket_.open(at.protocol(), ec);
        if (ec) return "cannot open a connection: " + ec.message();
        // The request head and the body's pieces go out as they are written.
        socket_.set_option(tcp::no_delay(true), ec);
        if (localAddress) {
            auto local = asio::ip::make_address(*localAddress, ec);
            if (!ec) socket_.bind({local, 0}, ec);
            if (ec) return "cannot use the adapter address " + *localAddress + ": " + ec.message();
        }
        auto doing = "cannot connect to " + host + ":" + std::to_string(port);
        failed = run(doing.c_str(), [&](auto done) { socket_.async_connect(at, done); });
        if (failed.empty()) return {};
    }
    return failed;
}

std::string Connection::handshake(const std::string& host, ssl::context& tls) {
    tls_.emplace(socket_, tls);
    SSL* connection = tls_->native_handle();
    // A name, never an address, goes in the server name extension.
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) SSL_set_tlsext_host_name(connection, host.c_str());
    auto failed = run("the TLS handshake with the printer failed",
                      [&](auto done) { tls_->async_handshake(ssl::stream_base::client, done); });
    if (long verified = SSL_get_verify_result(connection);
        !failed.empty() && verified != X509_V_OK) {
        return std::string("the printer's certificate is not trusted: ") +
               X509_verify_cert_error_string(verified);
    }
    return failed;
}

std::string Connection::Write(std::string_view bytes) {
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    return run("sending to the printer", [&](auto done) {
        if (tls_) {
            asio::async_write(*tls_, buffer, done);
        } else {
            asio::async_write(socket_, buffer, done);
        }
    });
}

std::string Connection::ReadHeader(std::optional<AnswerParser>& parser) {
    for (;;) {
        parser.emplace();
        parser->body_limit(boost::none);
        auto failed = run("reading the printer's answer", [&](auto done) {
            if (tls_) {
                http::async_read_header(*tls_, buffer_, *parser, done);
            } else {
                http::async_read_header(socket_, buffer_, *parser, done);
            }
        });
        if (!failed.empty() || parser->get().result_int() >= 200) return failed;
    }
}

std::string Connection::ReadSome(AnswerParser& parser) {
    return run("reading the printer's answer", [&](auto done) {
        // A full buffer is no failure: the caller empties it and reads on.
        auto filled = [done](beast::error_code ec, std::size_t) mutable {
            done(ec == http::error::need_buffer ? beast::error_code() : ec);
        };
        if (tls_) {
            http::async_read_some(*tls_, buffer_, parser, std::move(filled));
        } else {
            http::async_read_some(socket_, buffer_, parser, std::move(filled));
        }
    });
}

}  // namespace networking
