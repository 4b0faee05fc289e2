#include "support_report.h"

#include <fmt/chrono.h>

#include <ctime>

#include "diagnostics.h"
#include "logging/logging.h"
#include "server/origins.h"
#include "version.h"

namespace diagnostics {

std::string supportFileName(std::chrono::system_clock::time_point at) {
    return fmt::format("korrin-client-report-{:%Y%m%d-%H%M%S}.txt",
                       fmt::localtime(std::chrono::system_clock::to_time_t(at)));
}

SupportFile supportFile(std::string_view report, std::string_view log,
                        std::chrono::system_clock::time_point at) {
    auto seconds = std::chrono::system_clock::to_time_t(at);
    auto local = fmt::localtime(seconds);
    std::size_t lines = 0;
    for (char c : log) lines += c == '\n';
    SupportFile file;
    file.Name = supportFileName(at);
    file.Text = fmt::format(
        "Korrin Client support report\n"
        "Version {}\n"
        "Made {:%Y/%m/%d %H:%M:%S} (this PC's time, as in the log), {:%Y-%m-%dT%H:%M:%S}Z\n"
        "\n"
        "== Diagnostics report (GET /diagnostics) ==\n"
        "{}\n"
        "\n"
        "== Log: its last {} lines (at most {} lines, {} KiB) ==\n"
        "{}",
        korrin::Version, local, fmt::gmtime(seconds), report, lines, logging::RecentLineCount,
        logging::RecentBytes / 1024, log);
    return file;
}

SupportFile supportReport(Diagnostics& diagnostics, const server::Server& server) {
    // A check that is overdue leaves the report out, never the log.
    auto report = diagnostics.check(server);
    return supportFile(report ? report->Json : Diagnostics::overdue(), logging::recentLines(),
                       std::chrono::system_clock::now());
}

std::string notOwnUser(const boost::beast::http::fields& fields) {
    namespace http = boost::beast::http;
    if (auto origin = fields.find(http::field::origin); origin != fields.end()) {
        return "a page, origin " + std::string(origin->value());
    }
    if (fields.count("Sec-Fetch-Site") > 1) return "two Sec-Fetch-Site lines";
    if (auto site = fields.find("Sec-Fetch-Site");
        site != fields.end() && server::fromAnotherSite(site->value())) {
        return "a page, Sec-Fetch-Site " + std::string(site->value());
    }
    if (fields.count(http::field::host) > 1) return "two Host lines";
    if (auto host = fields.find(http::field::host);
        host != fields.end() && !server::isLoopbackHost(host->value())) {
        return "a page, host " + std::string(host->value());
    }
    return {};
}

}  // namespace diagnostics
