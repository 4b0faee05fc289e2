#pragma once

// What an administrator gives either Windows installer (the MSI package's properties, the
// setup's switches), checked before anything on the PC changes. Plain C++ on UTF-8 text, so
// that the Linux build tests it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

struct Settings {
    std::vector<std::string> Origins;  // each an origin by the bridge's rule, lower case
    bool BrowserPolicy = true;
    bool Autostart = true;
};

struct Checked {
    Settings Value;
    std::string Error;  // empty: valid; otherwise what is wrong, naming the bad value
};

// ORIGINS: empty, or a comma-separated list of origins (spaces around each ignored);
// BROWSERPOLICY and AUTOSTART: empty (on), "0" or "1".
Checked checkSettings(std::string_view origins, std::string_view browserPolicy,
                      std::string_view autostart);

// The origins joined by commas, as ORIGINS takes them.
std::string joinOrigins(const std::vector<std::string>& origins);

// A deferred custom action's data: each field as its length in bytes, ':', and its bytes, so
// that nothing a field holds can end it or reach the next.
std::string encodeFields(const std::vector<std::string>& fields);
// The fields of encodeFields; nullopt when TEXT is not such an encoding.
std::optional<std::vector<std::string>> decodeFields(std::string_view text);

// The setup's switches, as its command line gives them (absent: nullopt). /ORIGINS= runs to
// the next space or quote, or, when it starts with a quote, to the closing one.
struct Switches {
    std::optional<std::string> Origins, BrowserPolicy, Autostart;
};
Switches parseSwitches(std::string_view commandLine);

}  // namespace installer
