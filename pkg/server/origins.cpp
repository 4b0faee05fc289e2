#include "origins.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>

#include "logging/logging.h"
#include "origin_policy.h"
#include "origin_rule.h"

namespace server {
namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r");
    if (first == text.npos) return {};
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// This PC's loopback by name or address, with or without a port: what a tool on the PC
// sends, and what a page that rebinds its own name to 127.0.0.1 cannot.
bool isLoopbackHost(std::string_view host) {
    static const std::regex loopback(R"((localhost|127\.0\.0\.1|\[::1\])(:[0-9]{1,5})?)");
    return std::regex_match(lower(host), loopback);
}

}  // namespace

bool validHost(std::string_view host) {
    // uri-host [ ":" port ]: a reg-name (unreserved, sub-delims and %-escapes; it covers
    // IPv4 addresses), or an IP literal.
    static const std::regex valid(
        R"(((?:[A-Za-z0-9._~!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*|\[[0-9A-Fa-f:.]+\])(:[0-9]*)?)");
    return std::regex_match(host.begin(), host.end(), valid);
}

namespace {

// Adds TEXT to the list when it is an origin; logs it otherwise, as entry NAME of WHERE.
void add(OriginList& allowed, std::string_view text, const std::string& where,
         std::string_view entry, const std::string& name) {
    auto origin = lower(text);
    if (isOrigin(origin)) {
        allowed.push_back(origin);
    } else {
        logging::Log("ERROR", where, entry, name, "is not an origin, ignored:", text);
    }
}

}  // namespace

OriginList ReadAllowedOrigins(const std::string& file) {
    OriginList allowed;
    // The name is UTF-8; through a path it opens on Windows too, whatever the code page.
    std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        auto text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        add(allowed, text, file, "line", std::to_string(number));
    }
    return allowed;
}

OriginList AllowedOrigins(const std::string& file) {
    OriginList allowed;
    std::string from = file;
    if (auto policy = readOriginPolicy()) {
        from = "the policy " + policy->Where;
        for (const auto& [name, text] : policy->Values) {
            add(allowed, trim(text), policy->Where, "value", name);
        }
    } else {
        allowed = ReadAllowedOrigins(file);
    }
    if (allowed.empty()) {
        logging::Log("ALLOWED every origin: none listed in", from);
    } else {
        std::string listed;
        for (const auto& origin : allowed) listed.append(" ").append(origin);
        logging::Log("ALLOWED origins from " + from + ":" + listed);
    }
    return allowed;
}

Admission admit(const OriginList& allowed, std::optional<std::string_view> origin,
                std::optional<std::string_view> host) {
    if (allowed.empty()) return {};
    if (origin) {
        auto asked = lower(*origin);
        if (std::find(allowed.begin(), allowed.end(), asked) != allowed.end()) {
            return {asked, {}};
        }
        return {{}, "REFUSED origin " + std::string(*origin)};
    }
    if (host && isLoopbackHost(*host)) return {{}, {}};
    return {{}, "REFUSED host " + std::string(host.value_or(""))};
}

}  // namespace server
