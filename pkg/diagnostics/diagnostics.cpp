#include "diagnostics.h"

#include <fmt/chrono.h>

#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "server/client_state.h"
#include "server/json.h"
#include "server/server.h"
#include "version.h"

namespace diagnostics {
namespace {

std::string utcText(std::chrono::system_clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()) % 1000;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z",
                       fmt::gmtime(std::chrono::system_clock::to_time_t(at)), ms.count());
}

// The interface address on the printer's network, or nothing: of several, the one with the
// narrowest network, which the system's routes choose too. The address itself is in
// 10.42.0.0/24: a wider network that only contains it, as an office's 10.0.0.0/8, does not
// reach the printer.
struct OnNetwork {
    std::string Interface;
    std::string Address;
};
std::optional<OnNetwork> findPrinterNetwork(const networking::InterfaceAddresses& interfaces) {
    std::optional<OnNetwork> found;
    int narrowest = -1;
    for (const auto& [name, addresses] : interfaces) {
        for (const auto& address : addresses) {
            // A bare address (anycast) names no network of its own.
            auto network = networking::parseCIDR(address);
            if (!network || !networking::PrinterNetwork.contains(network->Address)) continue;
            if (network->PrefixLength > narrowest) {
                narrowest = network->PrefixLength;
                found = OnNetwork{name, address};
            }
        }
    }
    return found;
}

CheckStep interfaceStep(const networking::InterfaceAddresses& interfaces,
                        const std::optional<OnNetwork>& found,
                        std::chrono::steady_clock::time_point started) {
    CheckStep step{"interface", bool(found), millisecondsSince(started), "", ""};
    if (found) {
        step.Detail = "This PC is on the printer's network through " + found->Interface + " (" +
                      found->Address + ").";
    } else {
        step.Error = interfaces.empty() ? "no interface carries an IPv4 address"
                                        : "no interface is on 10.42.0.0/24";
        step.Detail =
            "No network adapter of this PC is on the printer's network (10.42.0.0/24). Connect "
            "the printer's cable to this PC, or turn its network adapter on.";
    }
    return step;
}

using Json = nlohmann::ordered_json;

Json certificatesJSON(const std::vector<diagnostics::CertificateFacts>& certificates) {
    Json out = Json::array();
    for (const auto& c : certificates) {
        out.push_back({{"subject", c.Subject},
                       {"issuer", c.Issuer},
                       {"notBefore", c.NotBefore},
                       {"notAfter", c.NotAfter},
                       {"daysLeft", c.DaysLeft},
                       {"sha256", c.Sha256}});
    }
    return out;
}

// What a step found, as its "found" object.
Json foundJSON(const CheckStep& step, const networking::InterfaceAddresses& interfaces,
               const std::optional<OnNetwork>& onNetwork, const PrinterCheck& check,
               const std::string& serial) {
    Json found = Json::object();
    if (step.Name == "interface") {
        if (onNetwork) {
            found["interface"] = onNetwork->Interface;
            found["address"] = onNetwork->Address;
        } else {
            auto& all = found["interfaces"] = Json::object();
            for (const auto& [name, addresses] : interfaces) all[name] = addresses;
        }
    } else if (step.Name == "anchor") {
        found["path"] = check.AnchorFile;
        found["certificates"] = certificatesJSON(check.Anchor);
    } else if (step.Name == "connect") {
        found["address"] = check.Address;
    } else if (step.Name == "tls") {
        found["chain"] = certificatesJSON(check.Chain);
        if (step.Ok) {
            found["version"] = check.TlsVersion;
            found["cipher"] = check.Cipher;
            found["resumed"] = check.Resumed;
        }
    } else {
        found["status"] = check.Status;
        if (step.Ok) found["serialNumber"] = serial;
    }
    return found;
}

Json warningsJSON(const std::vector<diagnostics::CheckWarning>& warnings) {
    Json out = Json::array();
    for (const auto& warning : warnings) {
        out.push_back({{"name", warning.Name}, {"days", warning.Days}, {"advice", warning.Advice}});
    }
    return out;
}

Json callsJSON(const std::vector<PrinterCall>& calls) {
    Json out = Json::array();
    for (const auto& call : calls) {
        Json made = {{"route", call.Route}, {"time", call.Time}, {"ms", call.Ms}};
        if (call.Error.empty()) {
            made["status"] = call.Status;
        } else {
            made["error"] = call.Error;
        }
        out.push_back(std::move(made));
    }
    return out;
}

// null without a list (every origin may call); a list, even empty, admits only what it holds.
Json originsJSON(const server::Allowed& origins) {
    return origins ? Json(*origins) : Json(nullptr);
}

}  // namespace

void Diagnostics::record(const CallTimer& call, const printer::PrinterReply& result) {
    PrinterCall made{call.Route, utcText(call.At), millisecondsSince(call.Started),
                     result ? result.StatusCode : 0, result.Error};
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(made));
    if (calls_.size() > KeptCalls) calls_.pop_front();
}

std::vector<PrinterCall> Diagnostics::calls() const {
    std::lock_guard lock(mutex_);
    return {calls_.begin(), calls_.end()};
}

std::shared_ptr<const DiagnosticsReport> Diagnostics::check(const server::Server& server) {
    std::promise<std::shared_ptr<const DiagnosticsReport>> promise;
    std::shared_future<std::shared_ptr<const DiagnosticsReport>> result;
    std::chrono::steady_clock::time_point until;
    bool runs = false;
    {
        std::lock_guard lock(mutex_);
        if (!running_.valid()) {
            running_ = promise.get_future().share();
            runningUntil_ = std::chrono::steady_clock::now() + CheckLimit;
            runs = true;
        }
        result = running_;
        until = runningUntil_;
    }
    if (runs) {
        // A request that arrives once the check has ended starts the next one.
        auto finished = [&] {
            std::lock_guard lock(mutex_);
            running_ = {};
        };
        try {
            auto report = run(server);
            finished();
            promise.set_value(std::move(report));
        } catch (...) {
            finished();
            promise.set_exception(std::current_exception());
        }
    } else if (result.wait_until(until) != std::future_status::ready) {
        return nullptr;
    }
    return result.get();
}

std::string Diagnostics::overdue() {
    return "the check of the path to the printer did not end within " +
           std::to_string(CheckLimit.count()) + " ms";
}

std::shared_ptr<const DiagnosticsReport> Diagnostics::run(const server::Server& server) {
    auto report = std::make_shared<DiagnosticsReport>();
    auto started = std::chrono::steady_clock::now();
    auto interfaces = server.Interfaces();
    auto onNetwork = findPrinterNetwork(interfaces);
    report->Steps.push_back(interfaceStep(interfaces, onNetwork, started));

    PrinterCheck check;
    std::string serial;
    if (onNetwork) {
        CallTimer timer{"/diagnostics"};
        check = diagnostics::checkPrinter(server.Printer, server.AdapterAddress);
        // Only a check that reached the printer made a printer call.
        if (check.Verdict != "no-anchor") record(timer, check.Reply);
        if (check.Reply) serial = server::readTextAt(check.Reply.Body, {"state", "serialNumber"});
        report->Steps.insert(report->Steps.end(), check.Steps.begin(), check.Steps.end());
        report->Verdict = check.Verdict;
        report->Warnings = check.Warnings;
    } else {
        report->Verdict = "no-printer-network";
    }
    // The adapter row tells what a state call would have told.
    if (report->Verdict == "ok") {
        server.SetAdapterStatus("CONNECTED", serial);
        report->Advice = "Everything on the way to the printer works.";
    } else {
        server.SetAdapterStatus("CONNECTION_FAILED", "");
        report->Advice = report->Steps.back().Detail;
    }
    logging::log("DIAGNOSTICS", report->Verdict);

    Json steps = Json::array();
    for (const auto& step : report->Steps) {
        Json made = {
            {"name", step.Name}, {"ok", step.Ok}, {"ms", step.Ms}, {"detail", step.Detail}};
        if (!step.Error.empty()) made["error"] = step.Error;
        made["found"] = foundJSON(step, interfaces, onNetwork, check, serial);
        steps.push_back(std::move(made));
    }
    report->Json = server::dumpJSON({{"verdict", report->Verdict},
                                     {"advice", report->Advice},
                                     {"warnings", warningsJSON(report->Warnings)},
                                     {"steps", std::move(steps)},
                                     {"bridge",
                                      {{"version", korrin::Version},
                                       {"port", port_.load()},
                                       {"origins", originsJSON(server.AllowedOrigins)},
                                       {"originsFrom", server.OriginsFrom},
                                       {"calls", callsJSON(calls())}}}});
    return report;
}

}  // namespace diagnostics
