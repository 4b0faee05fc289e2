#pragma once

#include <string>
#include <string_view>

namespace origins {

// Whether TEXT, already trimmed and lower-cased, is a web origin: "scheme://host[:port]", the
// host a name, an IPv4 address or a bracketed IPv6 address. The bridge's list and both
// Windows installers hold what an administrator gives them to this one rule.
bool isOrigin(const std::string& text);

// TEXT in lower case (ASCII), as origins are compared.
std::string lowerCase(std::string_view text);

}  // namespace origins
