#include "server/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace {

using server::readTextAt;

std::string serial(std::string_view body) { return readTextAt(body, {"state", "serialNumber"}); }

struct ReadCase {
    std::string Body;
    std::string Text;
};

TEST(SerialNumberReader, FollowsTheTextRules) {
    const std::vector<ReadCase> cases = {
        {R"({"state":{"serialNumber":"S-1"}})", "S-1"},
        {R"({ "state" : { "model":"x", "serialNumber" : "KP 12" } })", "KP 12"},
        {R"({"state":{"serialNumber":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"}})",
         "a\"b\\c/d\n\té\xF0\x9F\x98\x80"},
        {R"({"state":{"serialNumber":"\ud800x"}})", "\xEF\xBF\xBDx"},
        {R"({"state":{"serialNumber":417}})", "417"},
        {R"({"state":{"serialNumber":-12}})", "-12"},
        {R"({"state":{"serialNumber":123456789012345678901234567890}})",
         "123456789012345678901234567890"},
        {R"({"state":{"serialNumber":4.17e2}})", "417"},
        {R"({"state":{"serialNumber":1.50}})", "1.5"},
        {R"({"state":{"serialNumber":1E+2}})", "100"},
        {R"({"state":{"serialNumber":1e-7}})", "0.0000001"},
        {R"({"state":{"serialNumber":-0.25}})", "-0.25"},
        {R"({"state":{"serialNumber":1e400}})", ""},
        {R"({"state":{"serialNumber":true}})", "true"},
        {R"({"state":{"serialNumber":false}})", "false"},
        {R"({"state":{"serialNumber":null}})", ""},
        {R"({"state":{"serialNumber":{ "a" : [1, "}"] }}})", R"({ "a" : [1, "}"] })"},
        {R"({"state":{"serialNumber":[1,2,3]}})", "[1,2,3]"},
        {R"({"state":{}})", ""},
        {R"({"state":"serialNumber"})", ""},
        {R"({"other":{"serialNumber":"no"}})", ""},
        {R"({"other":{"state":{"serialNumber":"no"}},"state":{"serialNumber":"yes"}})", "yes"},
        {R"({"x":"}{[\"","state":{"serialNumber":"ok"}})", "ok"},
        {R"(HTTP junk before {"state":{"serialNumber":"skipped-ahead"}})", "skipped-ahead"},
        {R"({"state":{"serialNumber":"X"}} and no validation of this)", "X"},
        {R"({"state":{"serialNumber":"X", broken)", "X"},
        {R"([{"state":{"serialNumber":"in an array"}}])", ""},
        {R"({"state":{"serialNumber":)", ""},
        {R"({"state":{"serialNumber":"unterminated)", ""},
        {R"({"state":{"serialNumber":"bad \x escape"}})", ""},
        {R"({"state":{"serialNumber":01x}})", "01"},
        {"no json here", ""},
        {"", ""},
        {std::string(200000, '[') + R"({"state":{"serialNumber":"deep"}})", ""},
        {R"({"a":)" + std::string(200000, '[') + R"(,"state":{"serialNumber":"after"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body.substr(0, 80));
        EXPECT_EQ(serial(c.Body), c.Text);
    }
}

// Random values of every JSON kind, nested a little.
nlohmann::json randomValue(std::mt19937& random, int depth) {
    std::uniform_int_distribution<int> kind(0, depth > 2 ? 5 : 7);
    switch (kind(random)) {
        case 0:
            return nullptr;
        case 1:
            return random() % 2 == 0;
        case 2:
            return static_cast<std::int64_t>(random()) - (1ll << 31);
        case 3:
            return std::uniform_real_distribution<double>(-1e6, 1e6)(random);
        case 4:
            return std::ldexp(std::uniform_real_distribution<double>(0, 1)(random),
                              int(random() % 200) - 100);
        case 5: {
            static const std::vector<std::string> pieces = {
                "a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "é", "€", "\xF0\x9F\x98\x80",
                "{", "]", ":"};
            std::string text;
            for (int i = random() % 8; i > 0; --i) text += pieces[random() % pieces.size()];
            return text;
        }
        case 6: {
            auto array = nlohmann::json::array();
            for (int i = random() % 4; i > 0; --i) array.push_back(randomValue(random, depth + 1));
            return array;
        }
        default: {
            auto object = nlohmann::json::object();
            for (int i = random() % 4; i > 0; --i) {
                object["k" + std::to_string(random() % 10)] = randomValue(random, depth + 1);
            }
            return object;
        }
    }
}

TEST(SerialNumberReader, AgreesWithAJsonLibraryOnValidDocuments) {
    std::mt19937 random(1451);
    for (int i = 0; i < 3000; ++i) {
        auto value = randomValue(random, 0);
        nlohmann::json document = {
            {"before", randomValue(random, 1)},
            {"state", {{"x", randomValue(random, 1)}, {"serialNumber", value}}}};
        std::string body = document.dump(i % 3 == 0 ? 2 : -1);
        std::string text = serial(body);
        SCOPED_TRACE(body);
        if (value.is_null()) {
            EXPECT_EQ(text, "");
        } else if (value.is_string()) {
            EXPECT_EQ(text, value.get<std::string>());
        } else if (value.is_boolean()) {
            EXPECT_EQ(text, value.get<bool>() ? "true" : "false");
        } else if (value.is_number_integer()) {
            EXPECT_EQ(text, value.dump());
        } else if (value.is_number_float()) {
            EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), value.get<double>()) << text;
        } else {
            EXPECT_EQ(nlohmann::json::parse(text), value);
        }
    }
}

// A text as the client-state record writes each of its own.
std::string quoteJSON(const std::string& text) { return server::dumpJSON(server::validText(text)); }

struct QuoteCase {
    std::string Text;
    std::string Json;
};

TEST(JsonQuoting, EscapesByTheRules) {
    const std::vector<QuoteCase> cases = {
        {"Wi-Fi", R"("Wi-Fi")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("\x00\x01\x1f\x08\x0c", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
        {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7f /",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7f /\""},
        {"bad\xFF", R"("bad\ufffd")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\x80"
         "a",
         R"("\ufffda")"},
        // Written as the escape too, so the two cannot be told apart.
        {"\xEF\xBF\xBD", R"("\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Json);
        EXPECT_EQ(quoteJSON(c.Text), c.Json);
    }
}

std::string utf8(std::uint32_t code) {
    if (code < 0x80) return std::string(1, char(code));
    if (code < 0x800) return {char(0xC0 | code >> 6), char(0x80 | (code & 0x3F))};
    if (code < 0x10000) {
        return {char(0xE0 | code >> 12), char(0x80 | (code >> 6 & 0x3F)),
                char(0x80 | (code & 0x3F))};
    }
    return {char(0xF0 | code >> 18), char(0x80 | (code >> 12 & 0x3F)),
            char(0x80 | (code >> 6 & 0x3F)), char(0x80 | (code & 0x3F))};
}

TEST(JsonQuoting, ValidTextReadsBackUnchanged) {
    std::mt19937 random(8000);
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        for (int n = random() % 12; n > 0; --n) {
            std::uint32_t code = random() % 4 == 0 ? random() % 0x80 : random() % 0x11000;
            if (code >= 0xD800 && code < 0xE000) continue;
            text += utf8(code);
        }
        EXPECT_EQ(nlohmann::json::parse(quoteJSON(text)).get<std::string>(), text);
    }
}

// What a page's script could take for its end or a line's, escaped in keys and values alike;
// bytes that are not UTF-8 cannot make it fail.
TEST(JsonDocument, IsCompactAndSafeInAScript) {
    const std::vector<QuoteCase> cases = {
        {"</script><!--&", R"(["\u003c/script\u003e\u003c!--\u0026"])"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", R"(["line\u2028para\u2029"])"},
        {"\xC3\xA9\xF0\x9F\x98\x80\"\\\n\x01", "[\"\xC3\xA9\xF0\x9F\x98\x80\\\"\\\\\\n\\u0001\"]"},
        {"a\xFF"
         "b",
         R"(["a\ufffdb"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Json);
        EXPECT_EQ(server::dumpJSON(nlohmann::ordered_json::array({c.Text})), c.Json);
    }
    EXPECT_EQ(server::dumpJSON({{"a<b>", 1}, {"ok", true}}), R"({"a\u003cb\u003e":1,"ok":true})");
}

TEST(ClientStatusJson, IsCompactWithKeysInOrder) {
    server::ClientStatusResponse empty;
    empty.ClientVersion = "1.0.17";
    EXPECT_EQ(
        toJSON(empty),
        R"({"networkInterfaces":[],"printerNetworkInterface":-1,"status":true,"clientVersion":"1.0.17"})");
    server::ClientStatusResponse two{
        {"lo - 127.0.0.1/8", "Korrin Printer - 10.42.0.23/24"}, 1, true, "1.0.17"};
    EXPECT_EQ(toJSON(two),
              R"({"networkInterfaces":["lo - 127.0.0.1/8","Korrin Printer - 10.42.0.23/24"],)"
              R"("printerNetworkInterface":1,"status":true,"clientVersion":"1.0.17"})");
}

}  // namespace
