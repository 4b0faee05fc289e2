#pragma once

#include <openssl/ssl.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "socket.h"

namespace networking {

using AnswerParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// Told how each step of opening a connection ended, as it ends: for the diagnostics, which
// report the steps one by one.
class OpenObserver {
  public:
    virtual ~OpenObserver() = default;
    // The TCP connect ended; error is empty when it connected.
    virtual void connected(const std::string& error) = 0;
    // The TLS handshake ended. tls holds what the printer presented, also when it failed.
    // refused: it failed by TLS's rules (an alert, a certificate not trusted), not because no
    // handshake came (the limit ran out, the printer closed or reset the connection).
    virtual void handshaken(SSL* tls, const std::string& error, bool refused) = 0;
};

// OpenSSL's own socket calls make and close it the same way on both systems.
class OwnedSocket {
  public:
    OwnedSocket() = default;
    OwnedSocket(OwnedSocket&& other) noexcept : Handle(std::exchange(other.Handle, -1)) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        reset(std::exchange(other.Handle, -1));
        return *this;
    }
    ~OwnedSocket() { reset(); }
    void reset(int handle = -1);

    int Handle = -1;
};

// What is left of a connection whose call is over: it closes when it goes, so that its
// owner can pass the answer on first.
class SpentConnection {
  public:
    SpentConnection() = default;

  private:
    friend class Connection;
    // In this order, so that TLS goes before its socket.
    OwnedSocket socket_;
    std::unique_ptr<BIO, decltype(&BIO_free)> plain_{nullptr, BIO_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> tls_{nullptr, SSL_free};
};

// One HTTP connection to a printer, over TLS or plain, whose every step ends by one limit: the
// socket never blocks, and whenever it is not ready the step waits for it no longer than the
// limit allows. It is closed when it goes. Failures are returned as error texts, empty on
// success.
class Connection {
  public:
    // limit: the call's, which outlives the connection.
    explicit Connection(const Limit& limit) : limit_(limit) {}

    const Limit& limits() const { return limit_; }
    // The TLS connection, once open over TLS.
    SSL* tls() const { return tls_.get(); }

    // Connects from localAddress when one is given, then, with tls, makes a TLS handshake,
    // offering to resume the session resume when one is given. observer, when given, is told
    // how each step ended.
    std::string open(const std::string& host, std::uint16_t port,
                     const std::optional<std::string>& localAddress, SSL_CTX* tls,
                     SSL_SESSION* resume = nullptr, OpenObserver* observer = nullptr);
    std::string write(std::string_view bytes);
    // Reads an answer's header; interim (1xx) answers are skipped.
    std::string readHeader(std::optional<AnswerParser>& parser);
    // Reads some of the body into the parser's buffer: what has arrived, waiting only while
    // nothing has.
    std::string readSome(AnswerParser& parser);
    // Hands the connection over to be closed later; this one is then closed.
    SpentConnection spend();

  private:
    std::string connect(const std::string& host, std::uint16_t port,
                        const std::optional<std::string>& localAddress);
    std::string handshake(const std::string& host, SSL_CTX* tls, SSL_SESSION* resume);
    // Runs one read, write or handshake over TLS or plain, as operation(ssl, bio, moved) does,
    // waiting whenever it wants the socket (or, when it may not wait, failing with
    // would_block). What it moved.
    template <typename Operation>
    std::size_t step(Operation operation, bool mayWait, boost::system::error_code& ec);
    boost::system::error_code tlsError(int error);
    // Reads what has arrived into the buffer, waiting for something only when mayWait.
    void receive(bool mayWait, boost::system::error_code& ec);
    std::string failure(const char* doing, const boost::system::error_code& ec) const;
    std::string readFailure(const boost::system::error_code& ec) const;

    OwnedSocket socket_;
    std::unique_ptr<BIO, decltype(&BIO_free)> plain_{nullptr, BIO_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> tls_{nullptr, SSL_free};
    boost::beast::flat_buffer buffer_;
    const Limit& limit_;
    std::string ended_;     // why a wait ended the call early, when one did
    bool refused_ = false;  // the handshake failed by TLS's rules
};

}  // namespace networking
