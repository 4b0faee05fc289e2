// Speed and memory of the bridge on loopback, against the fake printer. Not run as a test:
//   cmake --build build --target bridge_bench && build/bench/bridge_bench
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "server/json.h"
#include "support/bridge.h"
#include "support/fake_printer.h"
#include "support/process.h"

namespace {

struct Rig {
    Rig() : printer(support::pki().DirectLeaf) {
        printer.KeepBodyBytes(0);
        printer.Script("/state", {200, R"({"state":{"serialNumber":"BENCH-1"}})"});
        printer.Script("/file", {200, "{}"});
        server::Server config;
        config.Printer = printer.Endpoint(support::pki().Root.Certificate);
        bridge = support::startBridge(config);
    }
    support::FakePrinter printer;
    support::Bridge bridge;
};

Rig& rig() {
    static Rig* made = new Rig;  // outlives every benchmark, like the bridge's threads
    return *made;
}

// One browser request and one fresh TLS connection to the printer per iteration.
void StateCall(benchmark::State& state) {
    for (auto _ : state) {
        auto response = support::request(rig().bridge.Port, "GET", "/state");
        if (response.result_int() != 200) state.SkipWithError("state call failed");
    }
}
BENCHMARK(StateCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// Upload throughput, and how much the process's peak memory grows while it streams.
void Upload(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string piece(1 << 16, 'u');
    long growth = 0;
    for (auto _ : state) {
        support::resetPeak();
        long before = support::peakResidentKiB();
        support::Connection browser(rig().bridge.Port);
        browser.Send("POST /file HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                     "\r\n\r\n");
        for (std::size_t sent = 0; sent < size; sent += piece.size()) browser.Send(piece);
        if (browser.Receive().result_int() != 200) state.SkipWithError("upload failed");
        growth = std::max(growth, support::peakResidentKiB() - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(Upload)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void ReadSerial(benchmark::State& state) {
    std::string body =
        R"({"state":{"temps":[)" + std::string(2000, '1') + R"(],"serialNumber":"KP-1"}})";
    for (auto _ : state)
        benchmark::DoNotOptimize(server::readTextAt(body, {"state", "serialNumber"}));
}
BENCHMARK(ReadSerial);

}  // namespace

BENCHMARK_MAIN();
