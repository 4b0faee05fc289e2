// The lenient reader of state.serialNumber against nlohmann-json: on every document both
// accept, both find the same value there.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "server/json.h"

namespace {

// Parses text strictly; discarded when invalid. Duplicate keys are reported, since the
// reader takes the first and nlohmann the last: there the two may rightly differ.
nlohmann::json parseStrict(std::string_view text, bool& duplicates) {
    std::vector<std::set<std::string>> keys;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) keys.emplace_back();
        if (event == Event::object_end) keys.pop_back();
        if (event == Event::key && !keys.back().insert(value.get<std::string>()).second) {
            duplicates = true;
        }
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), watch, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string read = server::readTextAt(body, {"state", "serialNumber"});

    auto start = body.find_first_of("{[");
    if (start == body.npos) {
        if (!read.empty()) std::abort();
        return 0;
    }
    bool duplicates = false;
    auto document = parseStrict(body.substr(start), duplicates);
    if (document.is_discarded() || duplicates) return 0;

    nlohmann::json value;  // null when the path leads nowhere
    if (document.is_object() && document.contains("state") && document["state"].is_object() &&
        document["state"].contains("serialNumber")) {
        value = document["state"]["serialNumber"];
    }
    bool same;
    if (value.is_null()) {
        same = read.empty();
    } else if (value.is_string()) {
        same = read == value.get<std::string>();
    } else if (value.is_boolean()) {
        same = read == (value.get<bool>() ? "true" : "false");
    } else {
        // Numbers, objects and arrays come back as text that means the same value.
        auto back = nlohmann::json::parse(read, nullptr, false);
        same = !back.is_discarded() && back == value;
    }
    if (!same) std::abort();
    return 0;
}
