// The support report: what its file holds, the log kept in memory for it, and who may
// download it from GET /diagnostics/report.
#include "diagnostics/support_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "logging/logging.h"
#include "server/server.h"
#include "support/bridge.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"

namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// The file's sections: the report's JSON line and the log's lines.
struct Sections {
    json Report;
    std::vector<std::string> Log;
};

Sections sections(const std::string& text) {
    Sections out;
    auto report = text.find("== Diagnostics report (GET /diagnostics) ==\n");
    auto log = text.find("\n== Log: ");
    if (report == text.npos || log == text.npos) return out;
    report = text.find('\n', report) + 1;
    out.Report = json::parse(text.substr(report, text.find('\n', report) - report), nullptr, false);
    std::istringstream lines(text.substr(text.find('\n', log + 1) + 1));
    for (std::string line; std::getline(lines, line);) out.Log.push_back(line);
    return out;
}

bool holdsLine(const std::vector<std::string>& log, const std::string& message) {
    static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const auto& line : log) {
        if (line.size() > 20 && std::regex_match(line.substr(0, 20), stamp) &&
            line.substr(20) == message) {
            return true;
        }
    }
    return false;
}

support::Bridge bridgeWith(server::Allowed origins = std::nullopt) {
    server::Server config;
    config.Printer = support::noPrinter();
    config.Interfaces = [] { return networking::InterfaceAddresses{}; };
    config.AllowedOrigins = std::move(origins);
    return support::startBridge(config);
}

TEST(SupportReport, TheDownloadHoldsTheReportAndTheLinesLoggedBeforeIt) {
    auto bridge = bridgeWith();
    logging::log("MARK before the download", bridge.Port);
    auto response = support::request(bridge.Port, "GET", "/diagnostics/report");
    ASSERT_EQ(response.result_int(), 200);
    EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
    std::string disposition(response[http::field::content_disposition]);
    EXPECT_TRUE(std::regex_match(
        disposition, std::regex(R"(attachment; filename="korrin-client-report-\d{8}-\d{6}\.txt")")))
        << disposition;
    EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u);
    EXPECT_EQ(response[http::field::cache_control], "no-store");

    auto file = sections(response.body());
    EXPECT_EQ(file.Report.value("verdict", ""), "no-printer-network") << response.body();
    EXPECT_EQ(file.Report["bridge"].value("port", 0), bridge.Port);
    EXPECT_TRUE(holdsLine(file.Log, "MARK before the download " + std::to_string(bridge.Port)));
    // The check's own line comes before the log is taken.
    EXPECT_TRUE(holdsLine(file.Log, "DIAGNOSTICS no-printer-network"));
}

struct Asker {
    std::string Name;
    std::string Headers;  // besides Host: localhost
    bool Served;
};

TEST(SupportReport, OnlyThisPCsOwnUserGetsIt) {
    const std::vector<Asker> askers = {
        {"a program (no Origin, no Sec-Fetch-Site)", "", true},
        {"the address typed into the browser", "Sec-Fetch-Site: none\r\n", true},
        {"the diagnostics page's link", "Sec-Fetch-Site: same-origin\r\n", true},
        {"a page on another site", "Sec-Fetch-Site: cross-site\r\n", false},
        {"a page on another port of this PC", "Sec-Fetch-Site: same-site\r\n", false},
        {"a page's fetch", "Origin: https://app.example.com\r\n", false},
        {"a page's fetch from this PC", "Origin: http://127.0.0.1:8000\r\n", false},
        {"an opaque origin", "Origin: null\r\n", false},
        {"two Sec-Fetch-Site lines", "Sec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n",
         false},
    };
    for (const auto& origins :
         {server::Allowed(), server::Allowed(server::OriginList{"https://app.example.com"})}) {
        auto bridge = bridgeWith(origins);
        for (const auto& asker : askers) {
            std::string under = origins ? " under an origin list" : " without an origin list";
            auto response =
                support::request(bridge.Port, "GET", "/diagnostics/report", "", asker.Headers);
            EXPECT_EQ(response.result_int(), asker.Served ? 200 : 403) << asker.Name << under;
            // Refused, nothing of the log: an empty body.
            EXPECT_EQ(response.body().find("\n== Log: ") != std::string::npos, asker.Served)
                << asker.Name << under;
            if (!asker.Served) {
                EXPECT_EQ(response.body(), "") << asker.Name << under;
            }
            for (const char* crossOrigin :
                 {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods"}) {
                EXPECT_EQ(response.count(crossOrigin), 0u) << asker.Name << under;
            }
        }
    }
}

TEST(SupportReport, APageThatRebindsItsNameToLoopbackIsRefused) {
    auto bridge = bridgeWith();
    support::Connection connection(bridge.Port);
    auto response = connection.request(
        "GET /diagnostics/report HTTP/1.1\r\nHost: attacker.example:8000\r\n"
        "Sec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response.result_int(), 403);
    EXPECT_EQ(response.body(), "");
}

TEST(SupportReport, APagesPreflightIsNotLetThrough) {
    auto bridge = bridgeWith();
    auto response = support::request(
        bridge.Port, "OPTIONS", "/diagnostics/report", "",
        "Origin: https://app.example.com\r\nAccess-Control-Request-Method: GET\r\n");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u);
    EXPECT_EQ(response.body(), "");
}

TEST(RecentLog, KeepsTheLastLinesWithinItsBoundsAsWritten) {
    support::StderrCapture written;
    // A line larger than the whole budget is cut to it, and pushes every other line out.
    logging::log(std::string(logging::RecentBytes + 100, 'x'));
    auto kept = logging::recentLines();
    EXPECT_EQ(kept.size(), logging::RecentBytes);
    EXPECT_EQ(kept.back(), '\n');

    for (std::size_t i = 0; i < logging::RecentLineCount + 10; ++i) logging::log("LINE", i);
    kept = logging::recentLines();
    std::size_t lines = std::count(kept.begin(), kept.end(), '\n');
    EXPECT_EQ(lines, logging::RecentLineCount);
    EXPECT_NE(kept.find(" LINE 10\n"), std::string::npos);
    EXPECT_EQ(kept.find(" LINE 9\n"), std::string::npos);
    EXPECT_TRUE(kept.ends_with(" LINE " + std::to_string(logging::RecentLineCount + 9) + "\n"));

    // Lines of 1 KiB: the bytes bound comes first.
    std::string kib(1000, 'y');
    for (int i = 0; i < 2000; ++i) logging::log(kib, i);
    kept = logging::recentLines();
    EXPECT_LE(kept.size(), logging::RecentBytes);
    EXPECT_GT(kept.size(), logging::RecentBytes - 1100);
    EXPECT_TRUE(kept.ends_with(" 1999\n"));
    // The same bytes as standard error got.
    EXPECT_TRUE(written.text().ends_with(kept));
}

}  // namespace
