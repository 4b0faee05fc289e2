// The bridge's request frame fed raw bytes over a real loopback connection: it never
// crashes, and every connection is answered or closed once the sender has finished.
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "server/server.h"
#include "support/bridge.h"
#include "support/loopback.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::uint16_t bridgePort() {
    static const std::uint16_t port = [] {
        server::Server config;
        // Every printer call fails at once: no anchor, and nothing listens there.
        config.Printer = support::noPrinter();
        config.Interfaces = [] {
            return networking::InterfaceAddresses{{"eth0", {"10.42.0.23/24"}}};
        };
        return support::startBridge(config).Port;
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), bridgePort()});
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(data, size), ec);  // the bridge may close early
    socket.shutdown(tcp::socket::shutdown_send, ec);

    // Whatever was sent, the bridge ends the connection soon after the input ends.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char scratch[65536];
    for (;;) {
        pollfd watch{socket.native_handle(), POLLIN, 0};
        if (std::chrono::steady_clock::now() > until) std::abort();
        if (::poll(&watch, 1, 100) <= 0) continue;
        auto got = socket.read_some(asio::buffer(scratch), ec);
        if (ec || got == 0) break;
    }
    return 0;
}
