#include "origin_rule.h"

#include <regex>

namespace server {

bool isOrigin(const std::string& text) {
    static const std::regex origin(
        R"([a-z][a-z0-9+.-]*://(\[[0-9a-f:.]+\]|[^/\s:?#@\[\]]+)(:[0-9]{1,5})?)");
    return std::regex_match(text, origin);
}

}  // namespace server
