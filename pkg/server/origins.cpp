#include "origins.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <system_error>

#include "logging/logging.h"
#include "networking/file_stamp.h"
#include "origin_policy.h"
#include "origins/rule.h"

namespace server {
namespace {

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r");
    if (first == text.npos) return {};
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    static const std::regex loopback(R"((localhost|127\.0\.0\.1|\[::1\])(:[0-9]{1,5})?)");
    return std::regex_match(origins::lowerCase(host), loopback);
}

bool validHost(std::string_view host) {
    // uri-host [ ":" port ]: a reg-name (unreserved, sub-delims and %-escapes; it covers
    // IPv4 addresses), or an IP literal.
    static const std::regex valid(
        R"(((?:[A-Za-z0-9._~!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*|\[[0-9A-Fa-f:.]+\])(:[0-9]*)?)");
    return std::regex_match(host.begin(), host.end(), valid);
}

namespace {

// What a source lists: its valid origins, and a log line for each entry that is not one. None
// when it has no entries.
struct Entries {
    OriginList Origins;
    std::vector<std::string> Rejected;
};

// TEXT with its control bytes written out (\x1A), so that the log shows what the entry held.
std::string shown(std::string_view text) {
    std::string result;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            result += fmt::format("\\x{:02X}", c);
        } else {
            result += static_cast<char>(c);
        }
    }
    return result;
}

// Adds TEXT to the list when it is an origin; notes it otherwise, as entry NAME of WHERE. A
// control byte anywhere makes it no origin.
void add(Entries& entries, std::string_view text, const std::string& where, std::string_view entry,
         const std::string& name) {
    auto origin = origins::lowerCase(text);
    if (origins::isOrigin(origin)) {
        entries.Origins.push_back(origin);
    } else {
        entries.Rejected.push_back(fmt::format("ERROR {} {} {} is not an origin, ignored: {}",
                                               where, entry, name, shown(text)));
    }
}

std::optional<Entries> readFile(const std::string& file) {
    // The name is UTF-8; through a path it opens on Windows too, whatever the code page.
    std::filesystem::path path(std::u8string(file.begin(), file.end()));
    std::error_code ec;
    // A link to nothing is there all the same: only no file at all lists nothing.
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
        return std::nullopt;
    }
    // There, but not to be read: what it meant to list is unknown, so it lists nothing valid.
    auto unreadable = [&](const std::string& why) {
        return Entries{{}, {fmt::format("ERROR {} cannot be read: {}", file, why)}};
    };
    auto status = std::filesystem::status(path, ec);
    if (ec) return unreadable(ec.message());
    if (!std::filesystem::is_regular_file(status)) return unreadable("it is not a file");
    // A list of a thousand origins takes some 40 KiB.
    auto read = networking::readWholeFile(file, std::chrono::seconds{0}, 1024 * 1024);
    if (!read.Error.empty()) return unreadable("it " + read.Error);
    std::istringstream in(std::move(read.Bytes));
    Entries entries;
    bool any = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        auto text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        any = true;
        add(entries, text, file, "line", std::to_string(number));
    }
    if (!any) return std::nullopt;
    return entries;
}

std::optional<Entries> readPolicy(std::string& from) {
    auto policy = readOriginPolicy();
    if (!policy) return std::nullopt;
    from = "the policy " + policy->Where;
    Entries entries;
    for (const auto& [name, text] : policy->Values) {
        add(entries, trim(text), policy->Where, "value", name);
    }
    for (const auto& why : policy->Unreadable) {
        entries.Rejected.push_back(fmt::format("ERROR {} {}", policy->Where, why));
    }
    return entries;
}

void logRejected(const Entries& entries) {
    for (const auto& line : entries.Rejected) logging::log(line);
}

}  // namespace

OriginsInForce allowedOrigins(const std::string& file) {
    OriginsInForce inForce{std::nullopt, file};
    auto entries = readPolicy(inForce.From);
    if (!entries) entries = readFile(file);
    if (!entries) {
        logging::log("ALLOWED every origin: none listed in", inForce.From);
        return inForce;
    }
    if (entries->Origins.empty()) {
        logging::log("REFUSED every origin: no valid entry in", inForce.From);
    } else {
        std::string listed;
        for (const auto& origin : entries->Origins) listed.append(" ").append(origin);
        logging::log("ALLOWED origins from " + inForce.From + ":" + listed);
    }
    logRejected(*entries);
    inForce.List = entries->Origins;
    return inForce;
}

bool fromAnotherSite(std::string_view fetchSite) {
    return fetchSite != "none" && fetchSite != "same-origin";
}

Admission admit(const Allowed& allowed, std::optional<std::string_view> origin,
                std::optional<std::string_view> host, std::optional<std::string_view> fetchSite) {
    if (!allowed) return {};
    if (origin) {
        auto asked = origins::lowerCase(*origin);
        if (std::find(allowed->begin(), allowed->end(), asked) != allowed->end()) {
            return {asked, {}};
        }
        return {{}, "REFUSED origin " + std::string(*origin)};
    }
    // A link, an image or a no-cors fetch from another site's page sends no Origin; a program
    // sends no Sec-Fetch-Site.
    if (fetchSite && fromAnotherSite(*fetchSite)) {
        return {{}, "REFUSED Sec-Fetch-Site " + std::string(*fetchSite) + " without an Origin"};
    }
    if (host && isLoopbackHost(*host)) return {{}, {}};
    return {{}, "REFUSED host " + std::string(host.value_or(""))};
}

}  // namespace server
