// GET /diagnostics end to end inside the test process: one check of the whole path against
// the fake printer, its verdict and steps, and the state that its requests share.
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "fake_printer/fake_printer.h"
#include "support/bridge.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::Answer;
using support::FakePrinter;
using support::pki;
namespace http = boost::beast::http;

const char* const StateBody = R"({"state":{"serialNumber":"KP-0042"}})";

// A PC with an address on the printer's network, whatever the test machine has.
networking::InterfaceAddresses onPrinterNetwork() {
    return {{"lo", {"127.0.0.1/8"}}, {"eth0", {"10.1.2.3/8"}}, {"eth1", {"10.42.0.23/24"}}};
}

support::Bridge bridgeFor(printer::Endpoint endpoint,
                          networking::Discovery interfaces = onPrinterNetwork) {
    server::Server config;
    config.Printer = std::move(endpoint);
    config.Interfaces = std::move(interfaces);
    return support::startBridge(config);
}

json diagnose(const support::Bridge& bridge) {
    auto response = support::request(bridge.Port, "GET", "/diagnostics");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_EQ(response["Access-Control-Allow-Origin"], "*");
    return json::parse(response.body());
}

std::vector<std::string> names(const json& report) {
    std::vector<std::string> out;
    for (const auto& step : report["steps"]) out.push_back(step["name"]);
    return out;
}

struct VerdictCase {
    std::string Name;
    std::string Verdict;
    std::vector<std::string> Steps;  // run, in order; all but the last passed unless ok
    // Sets the path up and gives the endpoint; what it returns must outlive the check.
    std::function<printer::Endpoint(std::optional<FakePrinter>&, boost::asio::ip::tcp::acceptor&)>
        Path;
    networking::Discovery Interfaces = onPrinterNetwork;
};

printer::Endpoint serving(std::optional<FakePrinter>& printer, const support::Credential& identity,
                          const std::string& chain, Answer state = {200, StateBody}) {
    printer.emplace(identity, chain);
    printer->script("/state", std::move(state));
    return printer->endpoint(pki().Root.Certificate);
}

TEST(Diagnostics, EachVerdictStopsAtItsStep) {
    const std::vector<std::string> all = {"interface", "anchor", "connect", "tls", "state"};
    auto upTo = [&](std::size_t count) {
        return std::vector<std::string>(all.begin(), all.begin() + count);
    };
    const std::vector<VerdictCase> cases = {
        {"a printer that answers", "ok", all,
         [](auto& printer, auto&) {
             return serving(printer, pki().Leaf, pki().Intermediate.Certificate);
         }},
        {"no interface on 10.42.0.0/24", "no-printer-network", upTo(1),
         [](auto& printer, auto&) {
             return serving(printer, pki().Leaf, pki().Intermediate.Certificate);
         },
         [] {
             return networking::InterfaceAddresses{{"eth0", {"192.168.1.20/24"}}};
         }},
        // An office's 10.0.0.0/8 contains the printer's address, but does not reach it.
        {"only a wider network that contains it", "no-printer-network", upTo(1),
         [](auto& printer, auto&) {
             return serving(printer, pki().Leaf, pki().Intermediate.Certificate);
         },
         [] {
             return networking::InterfaceAddresses{{"eth0", {"10.1.2.3/8"}}};
         }},
        {"no interface at all", "no-printer-network", upTo(1),
         [](auto& printer, auto&) {
             return serving(printer, pki().Leaf, pki().Intermediate.Certificate);
         },
         [] { return networking::InterfaceAddresses{}; }},
        {"no anchor file", "no-anchor", upTo(2),
         [](auto& printer, auto&) {
             auto endpoint = serving(printer, pki().Leaf, pki().Intermediate.Certificate);
             endpoint.TrustAnchorFile = "/nonexistent/printer-ca.pem";
             return endpoint;
         }},
        // What the trust check cannot read is no anchor, however long it would take to read.
        {"a device as the anchor", "no-anchor", upTo(2),
         [](auto& printer, auto&) {
             auto endpoint = serving(printer, pki().Leaf, pki().Intermediate.Certificate);
             endpoint.TrustAnchorFile = "/dev/zero";
             return endpoint;
         }},
        {"an anchor over 1 MiB that starts with the authority", "no-anchor", upTo(2),
         [](auto& printer, auto&) {
             auto endpoint = serving(printer, pki().Leaf, pki().Intermediate.Certificate);
             endpoint.TrustAnchorFile = support::writeTempFile(
                 "printer-ca.pem", pki().Root.Certificate + std::string(1 << 20, '\n'));
             return endpoint;
         }},
        {"an anchor without a certificate", "no-anchor", upTo(2),
         [](auto& printer, auto&) {
             auto endpoint = serving(printer, pki().Leaf, pki().Intermediate.Certificate);
             endpoint.TrustAnchorFile = support::writeTempFile("printer-ca.pem", "no PEM here\n");
             return endpoint;
         }},
        {"nothing listens", "printer-unreachable", upTo(3),
         [](auto&, auto&) {
             auto endpoint = support::noPrinter();
             endpoint.TrustAnchorFile =
                 support::writeTempFile("printer-ca.pem", pki().Root.Certificate);
             return endpoint;
         }},
        {"a listener that never speaks TLS", "printer-silent", upTo(4),
         [](auto&, boost::asio::ip::tcp::acceptor& silent) {
             // The kernel completes the connect; nobody ever accepts it.
             silent.open(boost::asio::ip::tcp::v4());
             silent.bind({boost::asio::ip::address_v4::loopback(), 0});
             silent.listen();
             return printer::Endpoint{
                 "127.0.0.1", silent.local_endpoint().port(),
                 support::writeTempFile("printer-ca.pem", pki().Root.Certificate)};
         }},
        {"a chain from another authority", "printer-untrusted", upTo(4),
         [](auto& printer, auto&) {
             return serving(printer, pki().UnrelatedLeaf, pki().Unrelated.Certificate);
         }},
        {"a key too short", "printer-untrusted", upTo(4),
         [](auto& printer, auto&) {
             return serving(printer, pki().Rsa1024Leaf, pki().Intermediate.Certificate);
         }},
        {"only TLS 1.1", "printer-untrusted", upTo(4),
         [](auto& printer, auto&) {
             auto endpoint = serving(printer, pki().RsaLeaf, pki().Intermediate.Certificate);
             printer->onlyOldTls(TLS1_1_VERSION);
             return endpoint;
         }},
        {"an expired leaf", "printer-certificate-expired", upTo(4),
         [](auto& printer, auto&) { return serving(printer, pki().Expired, ""); }},
        // Not the printer's certificate at all: a new anchor would not help.
        {"an impostor's long-expired self-signed leaf", "printer-untrusted", upTo(4),
         [](auto& printer, auto&) { return serving(printer, pki().Impostor, ""); }},
        {"503 to GET /state", "printer-error", all,
         [](auto& printer, auto&) {
             return serving(printer, pki().Leaf, pki().Intermediate.Certificate, {503, "busy"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::optional<FakePrinter> printer;
        boost::asio::io_context context;
        boost::asio::ip::tcp::acceptor silent(context);
        auto bridge = bridgeFor(c.Path(printer, silent), c.Interfaces);
        auto report = diagnose(bridge);
        EXPECT_EQ(report["verdict"], c.Verdict);
        ASSERT_EQ(names(report), c.Steps);
        const auto& steps = report["steps"];
        for (std::size_t i = 0; i < steps.size(); ++i) {
            bool last = i + 1 == steps.size();
            EXPECT_EQ(steps[i]["ok"], !last || c.Verdict == "ok") << steps[i]["name"];
            EXPECT_FALSE(steps[i]["detail"].get<std::string>().empty());
            EXPECT_GE(steps[i]["ms"].get<long long>(), 0);
        }
        // The failing step's advice comes first.
        if (c.Verdict != "ok") {
            EXPECT_EQ(report["advice"], steps.back()["detail"]);
        }
        // Only the certificates that the trust check read and took.
        if (c.Verdict == "no-anchor") {
            EXPECT_EQ(steps[1]["found"]["certificates"], json::array());
        }
        // As a state call would: the adapter row tells how the printer call went.
        auto calls = bridge.Adapter->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().first, c.Verdict == "ok" ? "CONNECTED" : "CONNECTION_FAILED");
        if (c.Verdict == "ok") {
            EXPECT_EQ(calls.back().second, "KP-0042");
        }
        // At most one printer connection.
        if (printer) {
            EXPECT_LE(printer->handshakes(), 1);
        }
    }
}

TEST(Diagnostics, ReportsWhatEachStepFound) {
    FakePrinter printer(pki().Leaf, pki().Intermediate.Certificate);
    printer.script("/state", {200, StateBody});
    auto bridge = bridgeFor(printer.endpoint(pki().Root.Certificate));
    auto report = diagnose(bridge);
    ASSERT_EQ(report["verdict"], "ok");
    const auto& steps = report["steps"];
    // Of two networks that hold the printer's, the narrower.
    EXPECT_EQ(steps[0]["found"], json::parse(R"({"interface":"eth1","address":"10.42.0.23/24"})"));

    const auto& anchor = steps[1]["found"];
    EXPECT_NE(anchor["path"].get<std::string>().find("printer-ca.pem"), std::string::npos);
    ASSERT_EQ(anchor["certificates"].size(), 1u);
    std::string fingerprint = anchor["certificates"][0]["sha256"];
    EXPECT_EQ(fingerprint.size(), 32u * 3 - 1);
    EXPECT_EQ(anchor["certificates"][0]["subject"], anchor["certificates"][0]["issuer"]);

    EXPECT_EQ(steps[2]["found"]["address"], "127.0.0.1:" + std::to_string(printer.port()));

    const auto& tls = steps[3]["found"];
    ASSERT_EQ(tls["chain"].size(), 2u);  // the leaf, then the intermediate it was sent with
    EXPECT_EQ(tls["chain"][0]["issuer"], tls["chain"][1]["subject"]);
    EXPECT_EQ(tls["chain"][1]["issuer"], anchor["certificates"][0]["subject"]);
    EXPECT_NE(tls["chain"][1]["sha256"], fingerprint);
    EXPECT_EQ(tls["chain"][0]["notBefore"].get<std::string>().size(), 20u);
    EXPECT_EQ(tls["version"], "TLSv1.3");
    EXPECT_FALSE(tls["cipher"].get<std::string>().empty());
    EXPECT_EQ(tls["resumed"], false);
    EXPECT_EQ(steps[4]["found"], json::parse(R"({"status":200,"serialNumber":"KP-0042"})"));

    // The next check resumes the session that the first one left, as a state call does.
    auto resumed = diagnose(bridge)["steps"][3]["found"];
    EXPECT_EQ(resumed["resumed"], true);
    EXPECT_EQ(resumed["chain"], tls["chain"]);

    const auto& facts = report["bridge"];
    EXPECT_EQ(facts["version"], "1.0.17");
    EXPECT_EQ(facts["port"], bridge.Port);
    EXPECT_TRUE(facts["origins"].is_null()) << "no list: every origin may call";
}

TEST(Diagnostics, TellsTheStatusOfAFailedState) {
    FakePrinter printer(pki().Leaf, pki().Intermediate.Certificate);
    printer.script("/state", {503, "busy"});
    auto report = diagnose(bridgeFor(printer.endpoint(pki().Root.Certificate)));
    EXPECT_EQ(report["steps"][4]["found"]["status"], 503);
    EXPECT_EQ(report["steps"][4]["error"], "failed to get printer state");
    EXPECT_NE(report["advice"].get<std::string>().find("503"), std::string::npos);
}

TEST(Diagnostics, RequestsDuringACheckShareIt) {
    FakePrinter printer(pki().Leaf, pki().Intermediate.Certificate);
    printer.script("/state", {200, StateBody, {}, 1500ms});
    auto bridge = bridgeFor(printer.endpoint(pki().Root.Certificate));
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 6; ++i) {
        answers.push_back(std::async(std::launch::async, [&bridge, i] {
            std::this_thread::sleep_for(i * 100ms);
            return support::request(bridge.Port, "GET", "/diagnostics").body();
        }));
    }
    std::vector<std::string> bodies;
    for (auto& answer : answers) bodies.push_back(answer.get());
    for (const auto& body : bodies) EXPECT_EQ(body, bodies.front());
    EXPECT_EQ(json::parse(bodies.front())["verdict"], "ok");
    EXPECT_EQ(printer.handshakes(), 1);
    EXPECT_EQ(printer.requests().size(), 1u);

    // Once it has ended, the next request checks again.
    printer.script("/state", {200, StateBody});
    diagnose(bridge);
    EXPECT_EQ(printer.requests().size(), 2u);
}

// A named pipe with no writer would block whoever opens it for reading: every check refuses it
// at once, the one that waits for the first as well.
TEST(Diagnostics, APipeAsTheAnchorIsNoAnchorAtOnce) {
    auto anchor = support::writeTempFile("printer-ca.pem", "");
    std::filesystem::remove(anchor);
    ASSERT_EQ(mkfifo(anchor.c_str(), 0600), 0);
    FakePrinter printer(pki().Leaf, pki().Intermediate.Certificate);
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    endpoint.TrustAnchorFile = anchor;
    auto bridge = bridgeFor(endpoint);
    std::vector<std::future<std::pair<json, std::chrono::steady_clock::duration>>> answers;
    for (int i = 0; i < 2; ++i) {
        answers.push_back(std::async(std::launch::async, [&bridge] {
            auto started = std::chrono::steady_clock::now();
            auto report = diagnose(bridge);
            return std::make_pair(report, std::chrono::steady_clock::now() - started);
        }));
    }
    for (auto& answer : answers) {
        auto [report, took] = answer.get();
        EXPECT_EQ(report["verdict"], "no-anchor");
        EXPECT_NE(report["steps"][1]["error"].get<std::string>().find("cannot be read"),
                  std::string::npos);
        EXPECT_LT(took, diagnostics::Diagnostics::CheckLimit);
    }
    EXPECT_EQ(printer.handshakes(), 0);
}

// Should a check ever outlast its limit, those who came to share it are answered when the
// limit ends, and the check's own request when it ends.
TEST(Diagnostics, ACheckPastItsLimitHoldsNoOneElse) {
    // The first check lists the interfaces for longer than a check may take.
    struct Slow {
        std::atomic<bool> First{true};
        std::promise<void> Started;
    };
    auto slow = std::make_shared<Slow>();
    auto bridge = bridgeFor(support::noPrinter(), [slow] {
        if (slow->First.exchange(false)) {
            slow->Started.set_value();
            std::this_thread::sleep_for(diagnostics::Diagnostics::CheckLimit + 2s);
        }
        return onPrinterNetwork();
    });
    auto held = std::async(std::launch::async, [&bridge] {
        return support::request(bridge.Port, "GET", "/diagnostics");
    });
    slow->Started.get_future().wait();
    auto started = std::chrono::steady_clock::now();
    auto late = support::request(bridge.Port, "GET", "/diagnostics");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(late.result_int(), 503);
    EXPECT_NE(late.body().find("did not end within"), std::string::npos) << late.body();
    // Answered when the check's limit ran out, not when the check ended.
    EXPECT_LT(took, diagnostics::Diagnostics::CheckLimit + 1s);
    // A support report made meanwhile still holds the log, and says why the report is missing.
    auto file = support::request(bridge.Port, "GET", "/diagnostics/report");
    EXPECT_EQ(file.result_int(), 200);
    EXPECT_NE(file.body().find("did not end within"), std::string::npos) << file.body();
    EXPECT_NE(file.body().find("GET diagnostics report"), std::string::npos) << file.body();
    EXPECT_EQ(held.get().result_int(), 200);
    // Once it has ended, the next request checks again.
    EXPECT_EQ(diagnose(bridge)["verdict"], "no-anchor");
}

struct WarningCase {
    std::string Name;
    const support::Credential* Leaf;
    std::string Chain;
    std::string Anchor;
    std::string Verdict;
    std::vector<std::string> Warnings;  // in the report's order
};

TEST(Diagnostics, WarnsOfACertificateThatEndsWithinThirtyDays) {
    const auto& p = pki();
    const std::vector<WarningCase> cases = {
        {"a printer certificate ending in 10 days",
         &p.EndingSoon,
         p.Intermediate.Certificate,
         p.Root.Certificate,
         "ok",
         {"printer-certificate-expires-soon"}},
        {"one ending in 400 days",
         &p.Leaf,
         p.Intermediate.Certificate,
         p.Root.Certificate,
         "ok",
         {}},
        {"the printer's own, ending in 10 days, as the anchor",
         &p.EndingSoon,
         "",
         p.EndingSoon.Certificate,
         "ok",
         {"anchor-expires-soon", "printer-certificate-expires-soon"}},
        // Not the printer's: its dates say nothing of the printer's.
        {"an untrusted one ending in 10 days",
         &p.EndingSoon,
         p.Intermediate.Certificate,
         p.Unrelated.Certificate,
         "printer-untrusted",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FakePrinter printer(*c.Leaf, c.Chain);
        printer.script("/state", {200, StateBody});
        auto bridge = bridgeFor(printer.endpoint(c.Anchor));
        auto report = diagnose(bridge);
        EXPECT_EQ(report["verdict"], c.Verdict);
        std::vector<std::string> named;
        for (const auto& warning : report["warnings"]) {
            named.push_back(warning["name"]);
            // Made to end in 10 days, a moment ago.
            EXPECT_GE(warning["days"].get<long>(), 9);
            EXPECT_LE(warning["days"].get<long>(), 10);
            EXPECT_NE(warning["advice"].get<std::string>().find(" days ("), std::string::npos);
        }
        EXPECT_EQ(named, c.Warnings);
        // Whole days left, the part of a day gone since it was made aside.
        long days = report["steps"][3]["found"]["chain"][0]["daysLeft"];
        EXPECT_NEAR(days, c.Leaf == &p.Leaf ? 399.5 : 9.5, 0.5);
        for (const auto& certificate : report["steps"][1]["found"]["certificates"]) {
            EXPECT_TRUE(certificate["daysLeft"].is_number_integer());
        }
        // The page says it too, under the same verdict.
        auto page =
            support::request(bridge.Port, "GET", "/diagnostics", "", "Accept: text/html\r\n")
                .body();
        for (const auto& name : c.Warnings) {
            EXPECT_NE(page.find("data-warning=\"" + name + "\""), std::string::npos) << name;
        }
        if (c.Warnings.empty()) {
            EXPECT_EQ(page.find("data-warning"), std::string::npos);
        }
    }
}

TEST(Diagnostics, ListsTheLastTwentyPrinterCalls) {
    FakePrinter printer(pki().Leaf, pki().Intermediate.Certificate);
    printer.script("/state", {200, StateBody});
    printer.script("/commands", {500, "no"});
    auto bridge = bridgeFor(printer.endpoint(pki().Root.Certificate));
    for (int i = 0; i < 21; ++i) support::request(bridge.Port, "GET", "/state");
    support::request(bridge.Port, "POST", "/commands", "{}");
    auto calls = diagnose(bridge)["bridge"]["calls"];
    ASSERT_EQ(calls.size(), 20u);
    EXPECT_EQ(calls[17]["route"], "/state");
    EXPECT_EQ(calls[17]["status"], 200);
    EXPECT_EQ(calls[18]["route"], "/commands");
    EXPECT_EQ(calls[18]["error"], "failed to get printer response");
    EXPECT_FALSE(calls[18].contains("status"));
    EXPECT_EQ(calls[19]["route"], "/diagnostics");
    std::string time = calls[19]["time"];
    EXPECT_EQ(time.size(), 24u) << time;  // 2026-01-31T12:00:00.123Z
    EXPECT_EQ(time.back(), 'Z');
    EXPECT_GE(calls[19]["ms"].get<long long>(), 0);
}

TEST(Diagnostics, ABrowserThatAsksForHtmlGetsAPageThatLoadsNothing) {
    FakePrinter printer(pki().Leaf, pki().Intermediate.Certificate);
    printer.script("/state", {503, "busy"});
    auto bridge = bridgeFor(printer.endpoint(pki().Root.Certificate));
    auto response = support::request(bridge.Port, "GET", "/diagnostics", "",
                                     "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
    std::string policy(response["Content-Security-Policy"]);
    EXPECT_EQ(policy.rfind("default-src 'none'; ", 0), 0u) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    const std::string& page = response.body();
    for (const char* step : {"interface", "anchor", "connect", "tls", "state"}) {
        EXPECT_NE(page.find(std::string("data-step=\"") + step + "\""), std::string::npos) << step;
    }
    EXPECT_NE(page.find("data-verdict=\"printer-error\""), std::string::npos);
    EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));
    EXPECT_EQ(page.find("https://"), std::string::npos);
    // The style sheet follows the font's one rule directly: stray text there drops its first.
    auto font = page.find("format('truetype')}");
    EXPECT_EQ(page.find("format('truetype')", font + 1), std::string::npos);
    EXPECT_EQ(page.find("html{background:#fff;color:#000}"), font + 19);
}

TEST(Diagnostics, OtherMethodsGetTheFrameAnswer) {
    auto bridge = bridgeFor(support::noPrinter());
    auto response = support::request(bridge.Port, "POST", "/diagnostics");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(response["Access-Control-Allow-Origin"], "*");
}

}  // namespace
