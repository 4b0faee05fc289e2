// What the bridge costs on loopback against the fake printer, as a ratio to a client that
// talks HTTPS to the same printer directly (the floor: a bridge can only add to it). Each
// iteration times the bridge and the direct client back to back, so the ratio holds on a busy
// machine. Not run as a test:
//   cmake --build build --target bridge_bench && build/bench/bridge_bench
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <string>

#include "fake_printer/fake_printer.h"
#include "server/json.h"
#include "support/bridge.h"
#include "support/process.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

struct Rig {
    Rig() : printer(support::pki().DirectLeaf) {
        printer.keepBodyBytes(0);
        printer.script("/state", {200, R"({"state":{"serialNumber":"BENCH-1"}})"});
        printer.script("/file", {200, "{}"});
        server::Server config;
        config.Printer = printer.endpoint(support::pki().Root.Certificate);
        bridge = support::startBridge(config);
        trust.add_certificate_authority(asio::buffer(support::pki().Root.Certificate));
        trust.set_verify_mode(asio::ssl::verify_peer);
    }
    support::FakePrinter printer;
    support::Bridge bridge;
    asio::ssl::context trust{asio::ssl::context::tls_client};  // made once, as a page's would be
};

Rig& rig() {
    static Rig* made = new Rig;  // outlives every benchmark, like the bridge's threads
    return *made;
}

const std::string StateRequest = "GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A body of bodySize bytes, rounded up to whole pieces of 64 KiB.
template <typename Write>
void sendBody(Write&& write, std::size_t bodySize) {
    const std::string piece(1 << 16, 'u');
    for (std::size_t sent = 0; sent < bodySize; sent += piece.size()) write(piece);
}

// One request straight to the printer on a fresh TCP and TLS connection; the status.
int direct(const std::string& head, std::size_t bodySize = 0) {
    asio::io_context context;
    asio::ssl::stream<asio::ip::tcp::socket> stream(context, rig().trust);
    stream.next_layer().connect({asio::ip::address_v4::loopback(), rig().printer.port()});
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(head));
    sendBody([&](const std::string& piece) { asio::write(stream, asio::buffer(piece)); }, bodySize);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::beast::error_code ec;
    http::read(stream, buffer, response, ec);
    return ec ? 0 : response.result_int();
}

// The same request through the bridge; the status.
int bridged(const std::string& head, std::size_t bodySize = 0) {
    support::Connection browser(rig().bridge.Port);
    browser.send(head);
    sendBody([&](const std::string& piece) { browser.send(piece); }, bodySize);
    return browser.receive().result_int();
}

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// Times the bridge (the benchmark's own time) and the direct client, and reports both and
// their ratio.
template <typename Call>
void compare(benchmark::State& state, Call&& call) {
    rig();  // made before the clock runs
    Clock::duration viaBridge{}, straight{};
    for (auto _ : state) {
        auto start = Clock::now();
        if (call(bridged) != 200) state.SkipWithError("the bridge's call failed");
        auto middle = Clock::now();
        if (call(direct) != 200) state.SkipWithError("the direct call failed");
        auto end = Clock::now();
        viaBridge += middle - start;
        straight += end - middle;
        state.SetIterationTime(seconds(middle - start));
    }
    auto count = static_cast<double>(state.iterations());
    state.counters["bridge_ms"] = seconds(viaBridge) * 1000 / count;
    state.counters["direct_ms"] = seconds(straight) * 1000 / count;
    state.counters["x_direct"] = seconds(viaBridge) / seconds(straight);
}

// GET /state: one browser connection and one fresh TLS connection to the printer per call.
void StateCall(benchmark::State& state) {
    compare(state, [](auto&& send) { return send(StateRequest, 0); });
}
BENCHMARK(StateCall)->Unit(benchmark::kMillisecond)->UseManualTime();

// A POST /file upload: throughput against direct, and how much the bridge's process grows
// at its peak while the upload streams through.
void Upload(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string head =
        "POST /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
        std::to_string(size) + "\r\n\r\n";
    long growth = 0;
    compare(state, [&](auto&& send) {
        support::resetPeak();
        long before = support::peakResidentKiB();
        int status = send(head, size);
        if (&send == &bridged) growth = std::max(growth, support::peakResidentKiB() - before);
        return status;
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(Upload)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The printer call alone, without the browser's side: how much of StateCall's cost is the
// HTTPS client's.
void PrinterCall(benchmark::State& state) {
    auto endpoint = rig().printer.endpoint(support::pki().Root.Certificate);
    compare(state, [&](auto&& send) {
        if (&send == &bridged) return printer::GetState(endpoint, std::nullopt) ? 200 : 0;
        return send(StateRequest, 0);
    });
}
BENCHMARK(PrinterCall)->Unit(benchmark::kMillisecond)->UseManualTime();

void ReadSerial(benchmark::State& state) {
    std::string body =
        R"({"state":{"temps":[)" + std::string(2000, '1') + R"(],"serialNumber":"KP-1"}})";
    for (auto _ : state)
        benchmark::DoNotOptimize(server::readTextAt(body, {"state", "serialNumber"}));
}
BENCHMARK(ReadSerial);

}  // namespace

BENCHMARK_MAIN();
