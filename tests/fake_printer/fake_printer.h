#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pki.h"
#include "printer/printer.h"

namespace support {

// How the fake printer answers one path.
struct Answer {
    Answer(int status = 200, std::string body = "", std::map<std::string, std::string> headers = {},
           std::chrono::milliseconds delay = std::chrono::milliseconds(0), bool gzip = false)
        : Status(status),
          Body(std::move(body)),
          Headers(std::move(headers)),
          Delay(delay),
          Gzip(gzip) {}

    int Status = 200;
    std::string Body;
    std::map<std::string, std::string> Headers;  // e.g. "Location"
    std::chrono::milliseconds Delay{0};          // before the answer starts
    bool Gzip = false;
    bool DropMidBody = false;               // promise the body, send half, hang up
    std::chrono::milliseconds SlowBody{0};  // pause between ten pieces of the body
    std::function<std::string(const struct Received&)> BodyFor;  // when set, made per request
    // Bodies made while they are sent, never held: this many bytes of patternByte,
    std::uint64_t Huge = 0;
    // gzip that inflates to this many zero bytes (compressed once per size and process),
    std::uint64_t Inflating = 0;
    // or a chunked body that never ends.
    bool Endless = false;
    // Bytes written as they are in place of the answer, one piece after another; then the
    // connection closes, with TLS's close_notify only when asked for.
    std::vector<std::string> Raw;
    bool CloseNotify = false;
    bool KeyUpdates = false;   // a TLS 1.3 key update before every piece but the first
    bool ResetOnBody = false;  // a reset once the request's head is read, its body unread
    // After the answer, the connection is kept for a next request until the bridge closes
    // it (at most 10 s), whatever the request asked.
    bool HoldsOpen = false;
};

// The byte at offset at of a Huge or Endless body.
inline char patternByte(std::uint64_t at) { return static_cast<char>(at % 251); }

// What the fake printer was sent in one request.
struct Received {
    std::string Method;
    std::string Target;
    std::vector<std::pair<std::string, std::string>> Headers;  // in order, as sent
    std::string Body;                                          // its first KeptBodyBytes bytes
    std::size_t BodySize = 0;
    std::uint64_t BodyHash = 0;  // fnv1a of the whole body
    bool Chunked = false;

    // Values of every header called name, in order (case-insensitive).
    std::vector<std::string> all(const std::string& name) const;
    bool has(const std::string& name) const { return !all(name).empty(); }
};

std::string gzip(const std::string& text);

std::uint64_t fnv1a(const char* data, std::size_t size,
                    std::uint64_t hash = 14695981039346656037ull);

// An HTTPS printer on a loopback address and port of its own, scriptable per path
// (unscripted paths answer 404). Also the heart of the stand-alone printer simulator.
class FakePrinter {
  public:
    // chain: certificates sent after the printer's own (its intermediates). An empty
    // identity serves plain HTTP instead, as a place that redirects can lead to.
    explicit FakePrinter(const Credential& identity, const std::string& chain = "",
                         const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~FakePrinter();
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    void script(const std::string& path, Answer answer);
    // Speaks TLS no newer than version (TLS1_VERSION, ...) with plain RSA key exchange, as an
    // old device or an impostor might; the identity must hold an RSA key. Call before use.
    void onlyOldTls(int version);
    // Gives no tickets and keeps no sessions, as a printer that never resumes. Call before use.
    void noResumption();
    // Gives TLS 1.3 tickets but keeps no sessions, so it takes none back, as a printer with
    // its session cache off. Call before use.
    void forgetsSessions();
    // Speaks TLS 1.2 without the extended master secret. Call before use.
    void noExtendedMasterSecret();
    std::uint16_t port() const { return port_; }
    // An endpoint that reaches this printer and trusts the certificates in anchorPem.
    printer::Endpoint endpoint(const std::string& anchorPem) const;

    std::vector<Received> requests() const;
    int openConnections() const;
    int handshakes() const;  // TLS handshakes attempted, successful or not
    // Handshakes that resumed a session.
    int resumptions() const;
    // What each client hello offered to resume (a TLS 1.2 ticket or a TLS 1.3 ticket's
    // identity), in order; sessions resumed by ID are not seen here.
    std::vector<std::string> offeredSessions() const;
    // Connections that the bridge closed before their answer was sent whole.
    int earlyCloses() const;
    // Waits up to within until there were count of them; false when there were fewer.
    bool waitForEarlyCloses(int count, std::chrono::milliseconds within) const;
    // Bodies are recorded up to this size (1 MiB at first); beyond it only counted and hashed.
    void keepBodyBytes(std::size_t size);
    // Logs each request on standard error (for the simulator).
    void verbose(bool on);

    struct State;

  private:
    void acceptLoop();
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

}  // namespace support
