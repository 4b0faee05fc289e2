#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// The web origins that may call the bridge, each "scheme://host[:port]" in lower case.
using OriginList = std::vector<std::string>;
// The list in force. None: every origin may call, as without a list. A list admits only what
// it holds, so one whose every entry was mistyped (or that cannot be read) admits no page.
using Allowed = std::optional<OriginList>;

// The list in force and where it came from: an administrator's policy where one is set (on
// Windows, Group Policy's KorrinClient.admx), which wins over the file whatever its entries
// are; otherwise the file's list. The file holds one origin a line, '#' comments and blank
// lines ignored. A missing file, or one without entries, gives none; a line that is not an
// origin is logged with its number and left out; a file that is there but cannot be read, or
// is larger than 1 MiB, gives an empty list, and is logged.
struct OriginsInForce {
    Allowed List;
    std::string From;  // the file's name, or "the policy KEY"
};
// Reads it, and logs it first.
OriginsInForce allowedOrigins(const std::string& file);

// What the list says of one request, from its Origin and Host headers (absent: nullopt).
struct Admission {
    // The Access-Control-Allow-Origin value: "*" without a list; the request's own origin
    // when it is listed; empty (no such header) for a request without an Origin.
    std::string AllowOrigin = "*";
    std::string Refusal;  // empty: admitted; otherwise the line to log
};
// Whether a Host value is one that RFC 9112 allows: a name, an IPv4 address or a bracketed
// IPv6 address, each with an optional port.
bool validHost(std::string_view host);

// This PC's loopback by name or address, with or without a port: what a tool on the PC
// sends, and what a page that rebinds its own name to 127.0.0.1 cannot.
bool isLoopbackHost(std::string_view host);

// Whether a Sec-Fetch-Site value, which a browser sets and no page can, says that another site's
// page sent the request: anything but an address typed or opened from outside the browser
// ("none") or the bridge's own page ("same-origin").
bool fromAnotherSite(std::string_view fetchSite);

// fetchSite: the Sec-Fetch-Site value, which a browser sets and no page can: under a list, a
// request without a listed Origin from another site's page is refused.
Admission admit(const Allowed& allowed, std::optional<std::string_view> origin,
                std::optional<std::string_view> host, std::optional<std::string_view> fetchSite);

}  // namespace server
