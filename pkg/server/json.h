#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// The text of the value at a key path of the JSON document that starts at the first "{" or
// "[" of body: a string unescaped, an integer as written, another number as its shortest
// plain decimal, true or false, an object or array as its raw text; empty when the value is
// missing, null or unreadable. The rest of the document is not validated.
std::string readTextAt(std::string_view body, std::initializer_list<std::string_view> path);

// text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validText(std::string_view text);

// value as compact JSON, with "<", ">", "&", U+2028 and U+2029 escaped as well, so that the text
// can stand in a page's script, every control character but \n, \r and \t as \u00XX, and
// U+FFFD (what validText and the dump put for bytes that are not UTF-8) as \ufffd.
std::string dumpJSON(const nlohmann::ordered_json& value);

struct ClientStatusResponse {
    std::vector<std::string> NetworkInterfaces;
    int PrinterNetworkInterface = -1;
    bool Status = true;
    std::string ClientVersion;
};

// The compact JSON of the record, keys in declaration order.
std::string toJSON(const ClientStatusResponse& record);

}  // namespace server
