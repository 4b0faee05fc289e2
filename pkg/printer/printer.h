#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace printer {

// Where the printer is and which certificates it is trusted by.
struct Endpoint {
    std::string Host = "10.42.0.1";
    int Port = 8000;
    std::string TrustAnchorFile = "printer-ca.pem";
};

// What a printer call returns: the whole body and 200 on success, otherwise an error text.
struct PrinterReply {
    std::string Body;
    long StatusCode = 0;
    std::string Error;

    explicit operator bool() const { return Error.empty(); }
};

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
    // Reads the next bytes of the body as they arrive.
    virtual Read ReadBody(char* data, std::size_t size) = 0;
};

using Adapter = std::optional<std::string>;

PrinterReply GetState(const Endpoint& printer, const Adapter& adapterAddress);
PrinterReply SendCommands(const Endpoint& printer, const Adapter& adapterAddress,
                          IncomingRequest& request);
PrinterReply SendFile(const Endpoint& printer, const Adapter& adapterAddress,
                      IncomingRequest& request);
PrinterReply GetLogs(const Endpoint& printer, const Adapter& adapterAddress,
                     IncomingRequest& request);

}  // namespace printer
