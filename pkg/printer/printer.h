#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "networking/trust.h"

namespace printer {

// Where the printer is and which certificates it is trusted by.
struct Endpoint {
    std::string Host = "10.42.0.1";
    int Port = 8000;
    std::string TrustAnchorFile = "printer-ca.pem";
    // The anchor's parsed form, shared by the copies of this endpoint.
    std::shared_ptr<networking::TrustCache> Trust = networking::NewTrustCache();
};

// An answer is held whole up to this size; a larger one is streamed to the browser or, where
// the whole body is needed, refused.
inline constexpr std::size_t HeldAnswerLimit = 8 << 20;

// What a printer call returns: the whole body and 200 on success, otherwise an error text.
// After an answer was streamed to the browser the body is empty.
struct PrinterReply {
    std::string Body;
    long StatusCode = 0;
    std::string Error;

    explicit operator bool() const { return Error.empty(); }
};

// When a call must be over, whatever either side does.
using Deadline = std::chrono::steady_clock::time_point;

// The browser's request as far as the printer calls need it, so they do not depend on the
// HTTP server.
class IncomingRequest {
  public:
    struct Read {
        std::size_t Count = 0;  // 0 at the end of the body
        std::string Error;
    };

    virtual ~IncomingRequest() = default;
    // The first "Content-Type" value, empty when there is none.
    virtual std::string ContentType() const = 0;
    // False when the request declares no body or a length of 0.
    virtual bool HasBody() const = 0;
    // Reads the next bytes of the body as they arrive, waiting no later than until.
    virtual Read ReadBody(char* data, std::size_t size, Deadline until) = 0;
};

// The browser's connection while a call is in flight: whether anyone still waits for the
// answer, and where an answer too large to hold goes as it arrives. Nothing here blocks.
class Browser {
  public:
    virtual ~Browser() = default;
    // True once the browser has closed its connection.
    virtual bool Gone() = 0;
    // Queues the answer's next bytes; the first call queues the status and headers too.
    virtual void Queue(std::string piece) = 0;
    // Queues the end of the answer.
    virtual void End() = 0;
    virtual std::size_t Queued() const = 0;
    // Sends as much of the queue as the connection takes now; an error text when it fails.
    virtual std::string Send() = 0;
    // Waits until the connection takes more, or until passes.
    virtual void WaitToSend(Deadline until) = 0;
};

using Adapter = std::optional<std::string>;

// The state call runs to its end whoever waits, and its answer must fit the held size. A POST
// call ends when its browser leaves and streams a large answer to it; with no browser given, a
// hang-up goes unseen and an answer too large to hold fails the call.
PrinterReply GetState(const Endpoint& printer, const Adapter& adapterAddress);
PrinterReply SendCommands(const Endpoint& printer, const Adapter& adapterAddress,
                          IncomingRequest& request, Browser* browser = nullptr);
PrinterReply SendFile(const Endpoint& printer, const Adapter& adapterAddress,
                      IncomingRequest& request, Browser* browser = nullptr);
PrinterReply GetLogs(const Endpoint& printer, const Adapter& adapterAddress,
                     IncomingRequest& request, Browser* browser = nullptr);

}  // namespace printer
