#include "connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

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

// Runs one asynchronous step of the set-up to its end. At the deadline, cancel ends it, which
// completes it at once; its handler still has to run, since it points into this frame.
template <typename Start, typename Cancel>
beast::error_code runAsync(asio::io_context& context, Clock::time_point deadline, Start start,
                           Cancel cancel) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    bool late = false;
    while (!result) {
        context.restart();
        if (late) {
            context.run_one();
        } else if (context.run_one_until(deadline) == 0 && !result && Clock::now() >= deadline) {
            late = true;
            cancel();
        }
    }
    return late ? beast::error_code(asio::error::timed_out) : *result;
}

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

bool Connection::Wait(Readiness ready) {
    if (arrivedOnly_ && ready == Readiness::Read) return false;
    while (ended_.empty()) {
        if (ended_ = Check(); !ended_.empty()) break;
        auto until = watch_ ? std::min(deadline_, nextWatch_) : deadline_;
        // Rounded up, so that a wait never ends just short of its time and spins.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) +
                    std::chrono::milliseconds(1);
        if (waitForSocket(socket_, ready, left)) return true;
    }
    return false;
}

std::string Connection::failure(const char* doing, const beast::error_code& ec) const {
    if (!ended_.empty()) return ended_;
    return std::string(doing) + ": " + ec.message();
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
        tcp::resolver resolver(context_);
        tcp::resolver::results_type found;
        ec = runAsync(
            context_, deadline_,
            [&](auto done) {
                resolver.async_resolve(host, std::to_string(port),
                                       [&found, done](beast::error_code ec,
                                                      tcp::resolver::results_type results) mutable {
                                           found = std::move(results);
                                           done(ec);
                                       });
            },
            [&] { resolver.cancel(); });
        if (ec == asio::error::timed_out) return timeout_;
        if (ec) return "cannot find the address of " + host + ": " + ec.message();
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
        ec = runAsync(
            context_, deadline_, [&](auto done) { socket_.async_connect(at, done); },
            [&] {
                beast::error_code ignored;
                socket_.close(ignored);
            });
        if (ec == asio::error::timed_out) return timeout_;
        if (!ec) {
            // From here on every read and write waits as DeadlineSocket lets it.
            socket_.non_blocking(true, ec);
            if (!ec) return {};
        }
        failed = "cannot connect to " + host + ":" + std::to_string(port) + ": " + ec.message();
    }
    return failed;
}

std::string Connection::handshake(const std::string& host, ssl::context& tls) {
    tls_.emplace(plain_, tls);
    SSL* connection = tls_->native_handle();
    // A name, never an address, goes in the server name extension.
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) SSL_set_tlsext_host_name(connection, host.c_str());
    tls_->handshake(ssl::stream_base::client, ec);
    if (!ec) return {};
    if (long verified = SSL_get_verify_result(connection); verified != X509_V_OK) {
        return std::string("the printer's certificate is not trusted: ") +
               X509_verify_cert_error_string(verified);
    }
    return failure("the TLS handshake with the printer failed", ec);
}

std::string Connection::Write(std::string_view bytes) {
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    beast::error_code ec;
    if (tls_) {
        asio::write(*tls_, buffer, ec);
    } else {
        asio::write(plain_, buffer, ec);
    }
    return ec ? failure("sending to the printer", ec) : std::string();
}

std::string Connection::ReadHeader(std::optional<AnswerParser>& parser) {
    for (;;) {
        parser.emplace();
        parser->body_limit(boost::none);
        beast::error_code ec;
        if (tls_) {
            http::read_header(*tls_, buffer_, *parser, ec);
        } else {
            http::read_header(plain_, buffer_, *parser, ec);
        }
        if (ec) return failure("reading the printer's answer", ec);
        if (parser->get().result_int() >= 200) return {};
    }
}

std::string Connection::ReadSome(AnswerParser& parser) {
    // Few, large pieces: each one costs the caller a pass to the browser. A read that finds
    // nothing more leaves its partial record in the TLS state, for the next read to finish.
    auto& body = parser.get().body();
    beast::error_code ec;
    for (bool first = true; !parser.is_done() && body.size > 0; first = false) {
        arrivedOnly_ = !first;
        if (tls_) {
            http::read_some(*tls_, buffer_, parser, ec);
        } else {
            http::read_some(plain_, buffer_, parser, ec);
        }
        arrivedOnly_ = false;
        if (!first && ec == asio::error::would_block) return {};
        // A full buffer is no failure: the caller empties it and reads on.
        if (ec == http::error::need_buffer) return {};
        if (ec) return failure("reading the printer's answer", ec);
    }
    return {};
}

}  // namespace networking
