#include "settings.h"

#include <algorithm>
#include <cctype>

#include "server/origin_rule.h"

namespace installer {
namespace {

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == text.npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Empty when TEXT is "", "0" or "1"; otherwise the error.
std::string checkSwitch(std::string_view name, std::string_view text, bool& on) {
    if (text.empty() || text == "1") return {};
    if (text == "0") {
        on = false;
        return {};
    }
    return std::string(name) + " must be 0 or 1, not \"" + std::string(text) + "\"";
}

}  // namespace

Checked checkSettings(std::string_view origins, std::string_view browserPolicy,
                      std::string_view autostart) {
    Checked checked;
    if (!trim(origins).empty()) {
        for (std::size_t begin = 0; begin <= origins.size();) {
            auto end = std::min(origins.find(',', begin), origins.size());
            auto item = trim(origins.substr(begin, end - begin));
            auto origin = server::lowerCase(item);
            if (item.empty()) {
                checked.Error = "ORIGINS has an empty entry (two commas, or one at an end)";
                return checked;
            }
            if (!server::isOrigin(origin)) {
                checked.Error.append("\"").append(item).append(
                    "\" in ORIGINS is not an origin (scheme://host[:port], such as "
                    "https://app.example.com)");
                return checked;
            }
            checked.Value.Origins.push_back(origin);
            begin = end + 1;
        }
    }
    checked.Error = checkSwitch("BROWSERPOLICY", browserPolicy, checked.Value.BrowserPolicy);
    if (checked.Error.empty()) {
        checked.Error = checkSwitch("AUTOSTART", autostart, checked.Value.Autostart);
    }
    return checked;
}

std::string joinOrigins(const std::vector<std::string>& origins) {
    std::string joined;
    for (const auto& origin : origins) joined += (joined.empty() ? "" : ",") + origin;
    return joined;
}

std::string encodeFields(const std::vector<std::string>& fields) {
    std::string text;
    for (const auto& field : fields) text += std::to_string(field.size()) + ":" + field;
    return text;
}

std::optional<std::vector<std::string>> decodeFields(std::string_view text) {
    std::vector<std::string> fields;
    while (!text.empty()) {
        auto colon = text.find(':');
        if (colon == 0 || colon > 9 || colon == text.npos) return std::nullopt;
        std::size_t size = 0;
        for (char c : text.substr(0, colon)) {
            if (c < '0' || c > '9') return std::nullopt;
            size = size * 10 + static_cast<std::size_t>(c - '0');
        }
        text.remove_prefix(colon + 1);
        if (size > text.size()) return std::nullopt;
        fields.emplace_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return fields;
}

Switches parseSwitches(std::string_view commandLine) {
    Switches found;
    auto lowered = server::lowerCase(commandLine);
    for (auto [name, value] : {std::pair{"/origins=", &found.Origins},
                               std::pair{"/browserpolicy=", &found.BrowserPolicy},
                               std::pair{"/autostart=", &found.Autostart}}) {
        for (auto at = lowered.find(name); at != lowered.npos; at = lowered.find(name, at + 1)) {
            // A switch begins the line or follows a space or a quote.
            if (at > 0 && !std::isspace(static_cast<unsigned char>(lowered[at - 1])) &&
                lowered[at - 1] != '"') {
                continue;
            }
            auto begin = at + std::string_view(name).size();
            auto rest = commandLine.substr(begin);
            if (!rest.empty() && rest.front() == '"') {
                rest.remove_prefix(1);
                *value = std::string(rest.substr(0, rest.find('"')));
            } else {
                *value = std::string(rest.substr(0, rest.find_first_of(" \t\"")));
            }
            break;
        }
    }
    return found;
}

}  // namespace installer
