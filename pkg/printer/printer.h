#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "networking/connection.h"
#include "networking/socket.h"
#include "networking/trust.h"

namespace printer {

// Where the printer is and which certificates it is trusted by.
struct Endpoint {
    std::string Host = "10.42.0.1";
    int Port = 8000;
    std::string TrustAnchorFile = "printer-ca.pem";
    // The anchor's parsed form, shared by the copies of this endpoint, with the TLS sessions
    // that its printers gave.
    std::shared_ptr<networking::TrustCache> Trust = networking::newTrustCache();
    // How long after a full handshake its sessions, and the sessions resumed from them, are
    // offered again at most (the printer's own limit may be shorter): within it no call checks
    // the printer's certificate.
    std::chrono::seconds SessionLifetime{3600};
    // How long a printer that declined the session it gave is offered none: long enough that
    // one that never takes them back costs an offer a minute, short enough that one that
    // restarted soon resumes again.
    std::chrono::seconds DeclinedSessionPause{60};
};

// An answer is held whole up to this size; a larger one is streamed to the browser or, where
// the whole body is needed, refused.
inline constexpr std::size_t HeldAnswerLimit = 8 << 20;

// What a printer call returns: the whole body and 200 on success, otherwise an error text.
// When the answer was streamed to a sink the body is empty.
struct PrinterReply {
    std::string Body;
    long StatusCode = 0;
    std::string Error;
    // The connection that gave the answer, closed when this goes: once the answer is passed on.
    networking::SpentConnection Connection;

    explicit operator bool() const { return Error.empty(); }
};

// The browser's request as far as the printer calls need it, so that they know nothing of the
// HTTP server: the body, pulled as the call needs it, and whether anyone still waits.
class IncomingRequest {
  public:
    struct Read {
        std::size_t Count = 0;  // 0 at the end of the body
        std::string Error;
    };

    virtual ~IncomingRequest() = default;
    // The first "Content-Type" value, empty when there is none.
    virtual std::string contentType() const = 0;
    // False when the request declares no body or a length of 0.
    virtual bool hasBody() const = 0;
    // Reads the next bytes of the body as they arrive, waiting only as the call's limit lets it.
    virtual Read readBody(char* data, std::size_t size, const networking::Limit& limit) = 0;
    // True once the browser has left; asked every 100 ms of a wait and before each piece of
    // the answer.
    virtual bool gone() { return false; }
};

// Where a 200 answer's decoded body goes, piece by piece as it arrives.
class AnswerSink {
  public:
    virtual ~AnswerSink() = default;
    // Takes the next piece, waiting no longer than the call's limit allows; an error text it
    // returns ends the call with it.
    virtual std::string take(std::string_view piece, const networking::Limit& limit) = 0;
};

// The one place that decides where an answer goes: held whole up to HeldAnswerLimit; past
// it, what was held and then every further piece go to the overflow sink, or, without one,
// the call fails.
class HeldAnswer final : public AnswerSink {
  public:
    explicit HeldAnswer(AnswerSink* overflow) : overflow_(overflow) {}

    std::string take(std::string_view piece, const networking::Limit& limit) override;
    bool streamed() const { return streamed_; }
    // The held body: all of it unless it was streamed.
    std::string takeBody() { return std::move(body_); }

  private:
    AnswerSink* overflow_;
    std::string body_;
    bool streamed_ = false;
};

using Adapter = std::optional<std::string>;

// Within how long a state call ends.
inline constexpr std::chrono::seconds StateLimit{4};

// Told what a call went through: the trust anchor it read, then its first connection's opening
// steps, then the status of the printer's first final answer.
class CallObserver : public networking::OpenObserver {
  public:
    virtual void anchored(const networking::TlsContext& trust) = 0;
    virtual void answered(unsigned status) = 0;
};

// The state call runs to its end whoever waits, and its answer must fit the held size. A POST
// call ends when its browser leaves; its answer is held, and one too large to hold goes to
// the sink when one is given, and otherwise fails the call.
PrinterReply GetState(const Endpoint& printer, const Adapter& adapterAddress,
                      CallObserver* observer = nullptr);
PrinterReply SendCommands(const Endpoint& printer, const Adapter& adapterAddress,
                          IncomingRequest& request, AnswerSink* sink = nullptr);
PrinterReply SendFile(const Endpoint& printer, const Adapter& adapterAddress,
                      IncomingRequest& request, AnswerSink* sink = nullptr);
PrinterReply GetLogs(const Endpoint& printer, const Adapter& adapterAddress,
                     IncomingRequest& request, AnswerSink* sink = nullptr);

}  // namespace printer
