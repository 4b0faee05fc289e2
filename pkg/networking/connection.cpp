#include "connection.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/endian/conversion.hpp>
#include <future>
#include <thread>
#include <vector>

namespace networking {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

// More than any printer needs, and what standard clients allow.
constexpr std::size_t HeadLimit = 100 << 10;

// Where the head that bytes begin with ends, past its empty line, or npos while it has not
// all arrived. Lines may end in a bare LF. from: how far an earlier look found no end.
std::size_t headEnd(std::string_view bytes, std::size_t from) {
    for (auto at = bytes.find('\n', from < 2 ? 0 : from - 2); at != std::string_view::npos;
         at = bytes.find('\n', at + 1)) {
        auto next = bytes.substr(at + 1, 2);
        if (next.starts_with('\n')) return at + 2;
        if (next == "\r\n") return at + 3;
    }
    return std::string_view::npos;
}

// The head as the parser takes it: every line ended by CR LF, and a status line without a
// reason phrase given an empty one. The parser holds no field longer than 64 KiB: a longer
// one that the call does not read (a cookie) is left out; one that it reads fails the call.
std::optional<std::string> normalisedHead(std::string_view head) {
    constexpr std::size_t FieldLimit = 60 << 10;
    std::string out;
    out.reserve(head.size() + 64);
    for (std::size_t at = 0; at < head.size();) {
        auto end = head.find('\n', at);
        auto line = head.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > FieldLimit) {
            auto name = line.substr(0, line.find(':'));
            for (const char* read : {"content-length", "transfer-encoding", "content-encoding",
                                     "location", "connection"}) {
                if (beast::iequals(name, read)) return std::nullopt;
            }
            continue;
        }
        out.append(line);
        // "HTTP/1.1 200": the version, a space and the code, nothing after them.
        if (out.size() == 12 && line.size() == 12 && line[8] == ' ') out.push_back(' ');
        out.append("\r\n");
    }
    return out;
}

using Addresses = std::unique_ptr<BIO_ADDRINFO, decltype(&BIO_ADDRINFO_free)>;
using Address = std::unique_ptr<BIO_ADDR, decltype(&BIO_ADDR_free)>;

// The system's reason for the last of OpenSSL's socket calls to fail.
beast::error_code socketFailure() {
    beast::error_code found = asio::error::fault;
    while (auto error = ERR_get_error()) {
        if (ERR_SYSTEM_ERROR(error)) found = {ERR_GET_REASON(error), beast::system_category()};
    }
    return found;
}

// An address written as one, made without a lookup, which would cost each call a walk of
// the machine's interfaces; none when text is a name.
Address numeric(const std::string& text, std::uint16_t port) {
    beast::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    Address made(ec ? nullptr : BIO_ADDR_new(), BIO_ADDR_free);
    auto networkPort = boost::endian::native_to_big(port);
    if (made && address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        BIO_ADDR_rawmake(made.get(), AF_INET, bytes.data(), bytes.size(), networkPort);
    } else if (made) {
        auto bytes = address.to_v6().to_bytes();
        BIO_ADDR_rawmake(made.get(), AF_INET6, bytes.data(), bytes.size(), networkPort);
    }
    return made;
}

// The addresses of a name, or an error text.
std::pair<Addresses, std::string> addressesOf(const std::string& host, std::uint16_t port) {
    BIO_ADDRINFO* found = nullptr;
    ERR_clear_error();
    if (BIO_lookup_ex(host.c_str(), std::to_string(port).c_str(), BIO_LOOKUP_CLIENT, AF_UNSPEC,
                      SOCK_STREAM, 0, &found)) {
        return {Addresses(found, BIO_ADDRINFO_free), ""};
    }
    const char* why = nullptr;  // the system's text
    ERR_peek_last_error_data(&why, nullptr);
    return {Addresses(nullptr, BIO_ADDRINFO_free), why && *why ? why : "no address"};
}

// A name lookup cannot be stopped, so it runs on a thread of its own that ends when the lookup
// does, however long after the call has given up on it.
std::optional<std::pair<Addresses, std::string>> lookUp(const std::string& host, std::uint16_t port,
                                                        Clock::time_point deadline) {
    std::promise<std::pair<Addresses, std::string>> promise;
    auto found = promise.get_future();
    std::thread([promise = std::move(promise), host, port]() mutable {
        promise.set_value(addressesOf(host, port));
    }).detach();
    if (found.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return found.get();
}

}  // namespace

std::string Connection::failure(const char* doing, const beast::error_code& ec) const {
    if (!ended_.empty()) return ended_;
    return std::string(doing) + ": " + ec.message();
}

std::string Connection::readFailure(const beast::error_code& ec) const {
    if (ended_.empty() &&
        (ec == ssl::error::stream_truncated || ec == asio::error::eof ||
         ec == http::error::partial_message || ec == http::error::end_of_stream)) {
        return "reading the printer's answer: the printer closed the connection before the "
               "answer was whole";
    }
    return failure("reading the printer's answer", ec);
}

std::string Connection::open(const std::string& host, std::uint16_t port,
                             const std::optional<std::string>& localAddress, SSL_CTX* tls,
                             SSL_SESSION* resume, OpenObserver* observer) {
    auto failed = connect(host, port, localAddress);
    if (observer) observer->connected(failed);
    if (failed.empty() && !tls) plain_.reset(BIO_new_socket(socket_.Handle, BIO_NOCLOSE));
    if (failed.empty() && tls) {
        failed = handshake(host, tls, resume);
        if (observer) observer->handshaken(tls_.get(), failed, refused_);
    }
    return failed;
}

void OwnedSocket::reset(int handle) {
    if (Handle != -1) BIO_closesocket(Handle);
    Handle = handle;
}

std::string Connection::connect(const std::string& host, std::uint16_t port,
                                const std::optional<std::string>& localAddress) {
    ignoreBrokenPipes();
    // Only a name that a redirect gave needs looking up; the printer's own is an address.
    std::vector<const BIO_ADDR*> candidates;
    auto address = numeric(host, port);
    std::optional<std::pair<Addresses, std::string>> found;
    if (address) {
        candidates.push_back(address.get());
    } else {
        if (found = lookUp(host, port, limit_.Until); !found) return limit_.TimedOut;
        if (!found->second.empty()) {
            return "cannot find the address of " + host + ": " + found->second;
        }
        for (const BIO_ADDRINFO* at = found->first.get(); at; at = BIO_ADDRINFO_next(at)) {
            candidates.push_back(BIO_ADDRINFO_address(at));
        }
    }
    auto local = localAddress ? numeric(*localAddress, 0) : Address(nullptr, BIO_ADDR_free);
    auto adapterFailure = [&](const std::string& why) {
        return "cannot use the adapter address " + *localAddress + ": " + why;
    };
    if (localAddress && !local) return adapterFailure("not an address");

    std::string failed = "cannot connect to " + host + ": no address";
    for (const BIO_ADDR* at : candidates) {
        socket_.reset(BIO_socket(BIO_ADDR_family(at), SOCK_STREAM, 0, 0));
        if (socket_.Handle == -1) return "cannot open a connection: " + socketFailure().message();
        if (local && !BIO_bind(socket_.Handle, local.get(), 0)) {
            return adapterFailure(socketFailure().message());
        }
        // Every step from here on, the connect too, waits only as the limit lets it. The
        // request head and the body's pieces go out as they are written.
        ERR_clear_error();
        beast::error_code ec;
        if (BIO_connect(socket_.Handle, at, BIO_SOCK_NONBLOCK | BIO_SOCK_NODELAY) ||
            BIO_sock_should_retry(-1)) {
            if (ended_ = wait(socket_.Handle, Readiness::Write, limit_); !ended_.empty()) {
                return ended_;
            }
            ec = {BIO_sock_error(socket_.Handle), beast::system_category()};
            if (!ec) return {};
        } else {
            ec = socketFailure();
        }
        failed = "cannot connect to " + host + ":" + std::to_string(port) + ": " + ec.message();
    }
    return failed;
}

template <typename Operation>
std::size_t Connection::step(Operation operation, bool mayWait, beast::error_code& ec) {
    for (;;) {
        ec = {};
        std::size_t moved = 0;
        ERR_clear_error();
        int result = operation(tls_.get(), plain_.get(), moved);
        if (result > 0) return moved;
        auto wanted = Readiness::Read;
        if (tls_) {
            int error = SSL_get_error(tls_.get(), result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                ec = tlsError(error);
                return 0;
            }
            wanted = error == SSL_ERROR_WANT_READ ? Readiness::Read : Readiness::Write;
        } else if (BIO_should_retry(plain_.get())) {
            wanted = BIO_should_read(plain_.get()) ? Readiness::Read : Readiness::Write;
        } else {
            ec = BIO_eof(plain_.get()) ? beast::error_code(asio::error::eof) : lastSocketError();
            return 0;
        }
        if (!mayWait) {
            ec = asio::error::would_block;
            return 0;
        }
        if (ended_ = wait(socket_.Handle, wanted, limit_); !ended_.empty()) {
            ec = asio::error::timed_out;  // ended_ says why
            return 0;
        }
    }
}

beast::error_code Connection::tlsError(int error) {
    if (error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;  // a close_notify
    unsigned long reason = ERR_get_error();
    if (error == SSL_ERROR_SSL) {
        // A close without close_notify, which many printers make.
        if (ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            return ssl::error::stream_truncated;
        }
        return {static_cast<int>(reason), asio::error::get_ssl_category()};
    }
    // The socket's own failure.
    beast::error_code failed(BIO_sock_error(socket_.Handle), beast::system_category());
    return failed ? failed : beast::error_code(ssl::error::stream_truncated);
}

std::string Connection::handshake(const std::string& host, SSL_CTX* context, SSL_SESSION* resume) {
    tls_.reset(SSL_new(context));
    if (!tls_ || SSL_set_fd(tls_.get(), socket_.Handle) != 1 ||
        (resume && SSL_set_session(tls_.get(), resume) != 1)) {
        return "cannot start TLS with the printer";
    }
    // A name, never an address, goes in the server name extension.
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) SSL_set_tlsext_host_name(tls_.get(), host.c_str());
    step([](SSL* tls, BIO*, std::size_t&) { return SSL_connect(tls); }, true, ec);
    if (!ec) return {};
    long verified = SSL_get_verify_result(tls_.get());
    refused_ = verified != X509_V_OK || ec.category() == asio::error::get_ssl_category();
    if (verified != X509_V_OK) {
        return std::string("the printer's certificate is not trusted: ") +
               X509_verify_cert_error_string(verified);
    }
    return failure("the TLS handshake with the printer failed", ec);
}

std::string Connection::write(std::string_view bytes) {
    beast::error_code ec;
    while (!bytes.empty() && !ec) {
        bytes.remove_prefix(step(
            [bytes](SSL* tls, BIO* plain, std::size_t& moved) {
                return tls ? SSL_write_ex(tls, bytes.data(), bytes.size(), &moved)
                           : BIO_write_ex(plain, bytes.data(), bytes.size(), &moved);
            },
            true, ec));
    }
    return ec ? failure("sending to the printer", ec) : std::string();
}

void Connection::receive(bool mayWait, beast::error_code& ec) {
    constexpr std::size_t Piece = 64 << 10;
    auto room = buffer_.prepare(Piece);
    buffer_.commit(step(
        [room](SSL* tls, BIO* plain, std::size_t& moved) {
            return tls ? SSL_read_ex(tls, room.data(), room.size(), &moved)
                       : BIO_read_ex(plain, room.data(), room.size(), &moved);
        },
        mayWait, ec));
}

std::string Connection::readHeader(std::optional<AnswerParser>& parser) {
    // The head is read whole before the parser sees it, so that it can be read as leniently
    // as a standard client reads a printer's.
    for (std::size_t scanned = 0;;) {
        std::string_view arrived(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        auto end = headEnd(arrived, scanned);
        if (std::min(end, arrived.size()) > HeadLimit) {
            return "reading the printer's answer: its head is larger than " +
                   std::to_string(HeadLimit >> 10) + " KiB";
        }
        if (end == std::string_view::npos) {
            scanned = arrived.size();
            beast::error_code ec;
            receive(true, ec);
            if (ec) return readFailure(ec);
            continue;
        }
        auto head = normalisedHead(arrived.substr(0, end));
        if (!head) return "reading the printer's answer: a header it needs is longer than 60 KiB";
        buffer_.consume(end);
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(2 * HeadLimit));
        parser->body_limit(boost::none);
        beast::error_code ec;
        parser->put(asio::buffer(*head), ec);
        if (!ec && !parser->is_header_done()) ec = http::error::partial_message;
        if (ec) return failure("reading the printer's answer", ec);
        if (parser->get().result_int() >= 200) {
            parser->eager(true);  // from here on, as much body as each piece of input holds
            return {};
        }
        scanned = 0;  // an interim answer; the final one follows
    }
}

SpentConnection Connection::spend() {
    SpentConnection spent;
    spent.socket_ = std::move(socket_);
    spent.plain_ = std::move(plain_);
    spent.tls_ = std::move(tls_);
    return spent;
}

std::string Connection::readSome(AnswerParser& parser) {
    // Few, large pieces: each one costs the caller a pass to the browser.
    auto& body = parser.get().body();
    for (auto start = body.size; !parser.is_done() && body.size > 0;) {
        beast::error_code ec;
        if (buffer_.size() > 0) {
            auto used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            // A full buffer is no failure: the caller empties it and reads on.
            if (ec == http::error::need_buffer) return {};
            if (ec && ec != http::error::need_more) return readFailure(ec);
            if (!ec && used > 0) continue;
        }
        receive(body.size == start, ec);
        if (ec == asio::error::would_block) return {};  // nothing more has arrived
        // An answer with neither a length nor chunks ends with the connection, and many
        // printers close it without TLS's close_notify: that end is as good as one with it.
        if ((ec == asio::error::eof || ec == ssl::error::stream_truncated) && parser.need_eof()) {
            parser.put_eof(ec);
        }
        if (ec) return readFailure(ec);
    }
    return {};
}

}  // namespace networking
