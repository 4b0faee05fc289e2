#include "rule.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace origins {

bool isOrigin(const std::string& text) {
    // The host: dot-separated labels of letters, digits, hyphens and underscores (a name in
    // another script comes as punycode), which covers IPv4 addresses too, or a bracketed IPv6
    // address. Never a wildcard: the browsers' policies read "*" as every host.
    static const std::regex origin(
        R"([a-z][a-z0-9+.-]*://((?:[a-z0-9_-]+\.)*[a-z0-9_-]+|\[[0-9a-f:.]+\])(?::([0-9]{1,5}))?)");
    std::smatch parts;
    if (!std::regex_match(text, parts, origin)) return false;
    return !parts[2].matched || (std::stoul(parts[2]) >= 1 && std::stoul(parts[2]) <= 65535);
}

std::string lowerCase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

}  // namespace origins
