#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace server {
struct Server;
}  // namespace server

namespace diagnostics {

class Diagnostics;

// What a user sends to support: one plain text file, which any PC opens, holding the
// diagnostics report as GET /diagnostics gives it and the log's recent lines as written.
struct SupportFile {
    std::string Name;  // "korrin-client-report-YYYYMMDD-HHMMSS.txt", this PC's time
    std::string Text;
};

// That file's name for a report made at AT.
std::string supportFileName(std::chrono::system_clock::time_point at);

// REPORT: the diagnostics report's JSON, or why there is none.
SupportFile supportFile(std::string_view report, std::string_view log,
                        std::chrono::system_clock::time_point at);

// Runs one check of the whole path, then takes the log as it stands, the check's own lines
// included.
SupportFile supportReport(Diagnostics& diagnostics, const server::Server& server);

// Whether a request comes from this PC's own user rather than from a page: no Origin, a
// Sec-Fetch-Site of "none" or "same-origin" (or none at all, as from a program), and a
// loopback Host (or none), which a page that rebinds its name to 127.0.0.1 cannot send.
// Empty when it does; otherwise why not, for the log.
std::string notOwnUser(const boost::beast::http::fields& fields);

}  // namespace diagnostics
