#include "server/client_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/json.h"
#include "server/server.h"
#include "support/bridge.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"
#include "version.h"

namespace {

using networking::InterfaceAddresses;

struct LabelCase {
    const char* Name;
    InterfaceAddresses Interfaces;
    std::vector<std::string> Entries;
    int Printer;
    int UnparsedLogs;
};

TEST(ClientStatus, LabelsThePrinterNetworkAndFindsItsLastEntry) {
    const std::vector<LabelCase> cases = {
        {"nothing", {}, {}, -1, 0},
        {"on the printer's /24",
         {{"Wi-Fi", {"10.42.0.23/24"}}},
         {"Korrin Printer - 10.42.0.23/24"},
         0,
         0},
        {"a /8 holds 10.42.0.0 too",
         {{"eth0", {"10.1.2.3/8"}}},
         {"Korrin Printer - 10.1.2.3/8"},
         0,
         0},
        {"10.42.1.5/24 does not", {{"eth1", {"10.42.1.5/24"}}}, {"eth1 - 10.42.1.5/24"}, -1, 0},
        {"a /0 holds everything",
         {{"any", {"192.168.0.1/0"}}},
         {"Korrin Printer - 192.168.0.1/0"},
         0,
         0},
        {"the later printer entry wins",
         {{"a", {"10.42.0.23/24"}},
          {"b", {"127.0.0.1/8"}},
          {"c", {"10.1.2.3/8", "192.168.1.2/24"}}},
         {"Korrin Printer - 10.42.0.23/24", "b - 127.0.0.1/8", "Korrin Printer - 10.1.2.3/8",
          "c - 192.168.1.2/24"},
         2,
         0},
        {"anycast is listed bare and never the printer's",
         {{"any", {"10.42.0.7", "192.0.2.7"}}},
         {"any - 10.42.0.7", "any - 192.0.2.7"},
         -1,
         2},
        {"loopback", {{"lo", {"127.0.0.1/8"}}}, {"lo - 127.0.0.1/8"}, -1, 0},
        {"an unparsable prefix",
         {{"odd", {"10.42.0.1/33", "10.42.0.01/24"}}},
         {"odd - 10.42.0.1/33", "odd - 10.42.0.01/24"},
         -1,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        support::StderrCapture log;
        auto record = server::clientStatus(c.Interfaces);
        std::string text = log.text();
        EXPECT_EQ(record.NetworkInterfaces, c.Entries);
        EXPECT_EQ(record.PrinterNetworkInterface, c.Printer);
        EXPECT_TRUE(record.Status);
        EXPECT_EQ(record.ClientVersion, korrin::Version);
        std::size_t logs = 0;
        for (auto at = text.find(" Could not parse IP\n"); at != std::string::npos;
             at = text.find(" Could not parse IP\n", at + 1)) {
            ++logs;
        }
        EXPECT_EQ(logs, static_cast<std::size_t>(c.UnparsedLogs)) << text;
    }
}

TEST(ClientStateRoute, AnswersTheRecordAsJson) {
    server::Server config;
    config.Printer = support::noPrinter();
    config.Interfaces = [] {
        return InterfaceAddresses{{"Wi-Fi \"home\" & <more>", {"10.42.0.23/24"}},
                                  {"lo", {"127.0.0.1/8"}},
                                  {"bad\xFF", {"192.0.2.7"}}};
    };
    auto bridge = support::startBridge(config);
    auto response = support::request(bridge.Port, "GET", "/client-state");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(
        response.body(),
        R"({"networkInterfaces":["Korrin Printer - 10.42.0.23/24","bad\ufffd - 192.0.2.7","lo - 127.0.0.1/8"],)"
        R"("printerNetworkInterface":0,"status":true,"clientVersion":")" +
            std::string(korrin::Version) + "\"}");

    config.Interfaces = [] {
        return InterfaceAddresses{{"Wi-Fi \"home\" & <more>", {"192.168.1.20/24"}}};
    };
    bridge = support::startBridge(config);
    response = support::request(bridge.Port, "GET", "/client-state");
    EXPECT_EQ(
        response.body(),
        R"({"networkInterfaces":["Wi-Fi \"home\" \u0026 \u003cmore\u003e - 192.168.1.20/24"],)"
        R"("printerNetworkInterface":-1,"status":true,"clientVersion":")" +
            std::string(korrin::Version) + "\"}");
}

TEST(ClientStateRoute, ListsThisMachinesOwnInterfaces) {
    server::Server config;
    config.Printer = support::noPrinter();
    auto bridge = support::startBridge(config);
    auto record =
        nlohmann::json::parse(support::request(bridge.Port, "GET", "/client-state").body());
    auto entries = record["networkInterfaces"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "lo - 127.0.0.1/8"), entries.end());
    int printer = record["printerNetworkInterface"];
    if (printer >= 0) {
        EXPECT_EQ(entries.at(printer).rfind("Korrin Printer - ", 0), 0u);
    }
    EXPECT_EQ(record["status"], true);
    EXPECT_EQ(record["clientVersion"], korrin::Version);
}

}  // namespace
