#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/check.h"
#include "printer/printer.h"

namespace server {
struct Server;
}  // namespace server

namespace diagnostics {

// A printer call being timed for the list of recent calls; started where it is made.
struct CallTimer {
    std::string Route;
    std::chrono::system_clock::time_point At = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
};

// One printer call of this run, as the report lists it.
struct PrinterCall {
    std::string Route;
    std::string Time;  // UTC, "2026-01-31T12:00:00.123Z"
    long long Ms = 0;
    long Status = 0;    // 200 when it succeeded
    std::string Error;  // its error text when it failed
};

// One check of the whole path, ready to send.
struct DiagnosticsReport {
    std::string Verdict;
    std::string Advice;  // what to do, for people: the failing step's detail
    std::vector<diagnostics::CheckWarning> Warnings;
    std::vector<diagnostics::CheckStep> Steps;
    std::string Json;  // the whole report
};

// What the diagnostics keep for the life of the bridge, shared by its connection threads:
// the last printer calls of this run, in memory only, and the check that runs now, whose
// result every request that arrives meanwhile shares. Safe to use from any thread.
class Diagnostics {
  public:
    static constexpr std::size_t KeptCalls = 20;

    void record(const CallTimer& call, const printer::PrinterReply& result);
    std::vector<PrinterCall> calls() const;
    // The port the bridge is bound to, for the report.
    void port(int port) { port_ = port; }

    // How long a check takes at most: the state call's limit, and a margin for what comes
    // before it (listing the interfaces, reading the anchor) and after it (closing).
    static constexpr std::chrono::milliseconds CheckLimit =
        printer::StateLimit + std::chrono::milliseconds(500);

    // Runs one check of the whole path for server, or waits for the one that runs, but not
    // past its CheckLimit: none when it has not ended by then.
    std::shared_ptr<const DiagnosticsReport> check(const server::Server& server);
    // What a caller is told when the check it waited for did not end within CheckLimit.
    static std::string overdue();

  private:
    std::shared_ptr<const DiagnosticsReport> run(const server::Server& server);

    mutable std::mutex mutex_;
    std::deque<PrinterCall> calls_;
    std::shared_future<std::shared_ptr<const DiagnosticsReport>> running_;
    std::chrono::steady_clock::time_point runningUntil_;
    std::atomic<int> port_{0};
};

// The report as a page for people: self-contained, for the Content-Security-Policy that
// diagnosticsPagePolicy gives.
std::string diagnosticsPage(const DiagnosticsReport& report);
const std::string& diagnosticsPagePolicy();

}  // namespace diagnostics
