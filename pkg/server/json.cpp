#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

namespace server {
namespace {

void appendUTF8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// A forgiving cursor over a JSON text: it reads only what the key path needs.
class Reader {
  public:
    Reader(std::string_view text, std::size_t at) : text_(text), at_(at) {}

    // Moves to the value of member key of the object at the cursor.
    bool enterMember(std::string_view key) {
        if (peek() != '{') return false;
        ++at_;
        for (;;) {
            if (peek() == '}') return false;
            auto name = string();
            if (!name || peek() != ':') return false;
            ++at_;
            if (*name == key) return peek() != 0;
            if (!skipValue()) return false;
            if (peek() != ',') return false;
            ++at_;
        }
    }

    // The text of the value at the cursor, as the key-path rules give it.
    std::string valueText() {
        char c = peek();
        if (c == '"') return string().value_or("");
        if (c == '{' || c == '[') {
            auto start = at_;
            return skipValue() ? std::string(text_.substr(start, at_ - start)) : "";
        }
        if (literal("true")) return "true";
        if (literal("false")) return "false";
        return number().value_or("");
    }

  private:
    char peek() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
        return at_ < text_.size() ? text_[at_] : 0;
    }

    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    std::optional<unsigned> hex4() {
        if (at_ + 4 > text_.size()) return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, value, 16);
        if (ec != std::errc() || end != text_.data() + at_ + 4) return std::nullopt;
        at_ += 4;
        return value;
    }

    std::optional<std::string> string() {
        if (peek() != '"') return std::nullopt;
        ++at_;
        std::string out;
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) break;
            char e = text_[at_++];
            static constexpr std::string_view escaped = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            if (auto k = escaped.find(e); k != escaped.npos) {
                out.push_back(meant[k]);
                continue;
            }
            if (e != 'u') return std::nullopt;
            auto code = hex4();
            if (!code) return std::nullopt;
            std::uint32_t rune = *code;
            if (rune >= 0xD800 && rune < 0xDC00 && text_.substr(at_, 2) == "\\u") {
                auto keep = at_;
                at_ += 2;
                auto low = hex4();
                if (low && *low >= 0xDC00 && *low < 0xE000) {
                    rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
                } else {
                    at_ = keep;
                }
            }
            // A lone surrogate has no character of its own.
            if (rune >= 0xD800 && rune < 0xE000) rune = 0xFFFD;
            appendUTF8(out, rune);
        }
        return std::nullopt;
    }

    std::optional<std::string> number() {
        auto start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        auto digits = [&] {
            auto from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ > from;
        };
        if (!digits()) return std::nullopt;
        bool integer = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            integer = false;
            if (!digits()) return std::nullopt;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            integer = false;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return std::nullopt;
        }
        std::string written(text_.substr(start, at_ - start));
        if (integer) return written;
        double value = std::strtod(written.c_str(), nullptr);
        if (!std::isfinite(value)) return std::nullopt;
        char buffer[400];
        auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        if (ec != std::errc()) return std::nullopt;
        return std::string(buffer, end);
    }

    // Steps over one value; containers are skipped by their brackets alone, without
    // recursion, so deep nesting cannot exhaust the stack.
    bool skipValue() {
        char c = peek();
        if (c == '"') return string().has_value();
        if (c != '{' && c != '[') {
            return literal("true") || literal("false") || literal("null") || number().has_value();
        }
        std::size_t depth = 0;
        while (at_ < text_.size()) {
            char d = text_[at_];
            if (d == '"') {
                if (!string()) return false;
                continue;
            }
            ++at_;
            if (d == '{' || d == '[') ++depth;
            if ((d == '}' || d == ']') && --depth == 0) return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_;
};

// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t validUTF8(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < s.size() && byte(i) >= lo && byte(i) <= hi;
    };
    unsigned b = byte(0);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string readTextAt(std::string_view body, std::initializer_list<std::string_view> path) {
    auto start = body.find_first_of("{[");
    if (start == body.npos) return "";
    Reader reader(body, start);
    for (auto key : path) {
        if (!reader.enterMember(key)) return "";
    }
    return reader.valueText();
}

std::string validText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto length = validUTF8(text.substr(i));
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string dumpJSON(const nlohmann::ordered_json& value) {
    auto text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view rest = std::string_view(text).substr(i);
        if (text[i] == '\\') {
            // An escape stays as it is, but for the two short forms that are written \u00XX.
            char escaped = text[++i];
            out += escaped == 'b' ? "\\u0008" : escaped == 'f' ? "\\u000c" : rest.substr(0, 2);
        } else if (text[i] == '<') {
            out += "\\u003c";
        } else if (text[i] == '>') {
            out += "\\u003e";
        } else if (text[i] == '&') {
            out += "\\u0026";
        } else if (rest.starts_with("\xE2\x80\xA8")) {
            out += "\\u2028";
            i += 2;
        } else if (rest.starts_with("\xE2\x80\xA9")) {
            out += "\\u2029";
            i += 2;
        } else if (rest.starts_with("\xEF\xBF\xBD")) {
            // What stood for bytes that were not UTF-8.
            out += "\\ufffd";
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string toJSON(const ClientStatusResponse& record) {
    auto entries = nlohmann::ordered_json::array();
    for (const auto& entry : record.NetworkInterfaces) entries.push_back(validText(entry));
    return dumpJSON({{"networkInterfaces", std::move(entries)},
                     {"printerNetworkInterface", record.PrinterNetworkInterface},
                     {"status", record.Status},
                     {"clientVersion", validText(record.ClientVersion)}});
}

}  // namespace server
