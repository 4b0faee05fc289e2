#include "origin_rule.h"

#include <regex>

namespace server {

bool isOrigin(const std::string& text) {
    // A host holds none of the code points that a browser's URL parser forbids in one, so
    // "https://a.example|0" is a typo, not an origin any page could have.
    static const std::regex origin(
        R"([a-z][a-z0-9+.-]*://(\[[0-9a-f:.]+\]|[^/\s:?#@\[\]<>\\^|%\x01-\x1f\x7f]+)(:[0-9]{1,5})?)");
    return std::regex_match(text, origin);
}

}  // namespace server
