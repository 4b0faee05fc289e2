#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "networking/networking.h"
#include "origins.h"
#include "printer/printer.h"

namespace diagnostics {
class Diagnostics;
}  // namespace diagnostics

namespace server {

// Reports a status code and its detail to one row of the window; callable from any thread.
using StatusSetter = std::function<void(const std::string& code, const std::string& detail)>;

// Starts a connection's work on a thread of its own; an error when no thread could be made.
using ThreadStarter = std::function<std::error_code(std::function<void()>)>;

// Configures the bridge; every route keeps its own copy and only reads it.
struct Server {
    std::int32_t Port = 8000;
    printer::Adapter AdapterAddress;
    StatusSetter SetAdapterStatus;
    StatusSetter SetServerStatus;
    printer::Endpoint Printer;
    networking::Discovery Interfaces = networking::GetValidInterfaces;
    ThreadStarter StartThread;   // empty: the system's threads
    std::size_t MaxThreads = 0;  // connection threads at once; 0: the platform's cap
    Allowed AllowedOrigins;      // none: every web origin may call
    std::string OriginsFrom;     // where AllowedOrigins came from, for the diagnostics
    // What the diagnostics keep, shared with whoever else makes a report (the window); none:
    // the bridge's own.
    std::shared_ptr<diagnostics::Diagnostics> Diagnostics;
    // A request's head comes whole within HeadWithin of its connection, or of its first byte
    // on a kept-alive one, which waits for its next request up to IdleWithin; otherwise the
    // connection is closed.
    std::chrono::seconds HeadWithin{30};
    std::chrono::seconds IdleWithin{60};
    // A browser takes a held answer within SendWithin, or loses its connection: one that
    // reads nothing holds a thread no longer (8 MiB at 140 KB/s).
    std::chrono::seconds SendWithin{60};
};

// Serves the bridge on the loopback addresses until serving fails; reports "RUNNING" once
// the port is bound (with the bound port as detail) and "FAILED_TO_START" when it ends.
void Start(Server server);

// The clean form of a URL path: no doubled slashes, "." or ".." segments.
std::string cleanPath(std::string_view path);

}  // namespace server
