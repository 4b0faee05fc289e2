// The diagnostics report as a page for people, in the window's look: its white ground, red
// header, font and status icons, carried in the page itself, so it loads nothing.
#include <openssl/evp.h>

#include <map>
#include <string_view>

#include "diagnostics.h"
#include "server/json.h"
#include "version.h"

namespace diagnostics {
namespace page_assets {
// The style and script without their files' line ends. The script copies the embedded report:
// to the clipboard where the browser gives it, otherwise as a selection that the user copies.
extern const std::string_view Font, Header, Green, Red, Grey, Style, Script;
}  // namespace page_assets

namespace {

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::string sha256Base64(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return base64({reinterpret_cast<const char*>(digest), size});
}

std::string escapeHTML(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// An icon's SVG file, inline: it starts at its own "<svg".
std::string_view inlineSvg(std::string_view file) { return file.substr(file.find("<svg")); }

const std::string& style() {
    static const std::string text =
        "@font-face{font-family:'DIN 1451';src:url(data:font/ttf;base64," +
        base64(page_assets::Font) + ") format('truetype')}" + std::string(page_assets::Style);
    return text;
}

struct StepName {
    const char* Name;
    const char* Title;
};
constexpr StepName stepTitles[] = {
    {"interface", "Network adapter on the printer's network"},
    {"anchor", "The printer's certificate file"},
    {"connect", "Connection to the printer"},
    {"tls", "Secure session with the printer"},
    {"state", "The printer's state"},
};

}  // namespace

const std::string& diagnosticsPagePolicy() {
    static const std::string policy =
        "default-src 'none'; style-src 'sha256-" + sha256Base64(style()) +
        "'; script-src 'sha256-" + sha256Base64(page_assets::Script) +
        "'; font-src data:; img-src data:; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'";
    return policy;
}

std::string diagnosticsPage(const DiagnosticsReport& report) {
    std::map<std::string, const diagnostics::CheckStep*> run;
    for (const auto& step : report.Steps) run[step.Name] = &step;
    bool ok = report.Verdict == "ok";

    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<title>Korrin Client - printer connection</title><style>" +
        style() + "</style></head><body><header>" + std::string(inlineSvg(page_assets::Header)) +
        "</header><main><h1 id=\"verdict\" data-verdict=\"" + escapeHTML(report.Verdict) + "\">" +
        (ok ? "The printer connection works" : "A step on the way to the printer failed") +
        "</h1><p class=\"advice\" id=\"advice\">" + escapeHTML(report.Advice) + "</p>";
    // What still works but will not for long.
    if (!report.Warnings.empty()) {
        page += "<div class=\"warnings\" id=\"warnings\">";
        for (const auto& warning : report.Warnings) {
            page += "<p data-warning=\"" + escapeHTML(warning.Name) + "\">" +
                    escapeHTML(warning.Advice) + "</p>";
        }
        page += "</div>";
    }
    page += "<ol>";
    for (const auto& [name, title] : stepTitles) {
        auto found = run.find(name);
        const diagnostics::CheckStep* step = found == run.end() ? nullptr : found->second;
        const char* state = !step ? "skipped" : step->Ok ? "passed" : "failed";
        auto icon = !step ? page_assets::Grey : step->Ok ? page_assets::Green : page_assets::Red;
        page += "<li class=\"" + std::string(state) + "\" data-step=\"" + name + "\">" +
                std::string(inlineSvg(icon)) + "<span class=\"name\">" + title +
                "</span><span class=\"ms\">" +
                (step ? std::to_string(step->Ms) + " ms" : std::string("not checked")) + "</span>";
        if (step) page += "<p>" + escapeHTML(step->Detail) + "</p>";
        page += "</li>";
    }
    // dumpJSON writes "<", ">" and "&" as escapes, so the report cannot end its script.
    page +=
        "</ol><a class=\"button\" id=\"save\" href=\"/diagnostics/report\" download>Save a "
        "support report</a> <button id=\"copy\" type=\"button\">Copy the report for a support "
        "ticket</button> <span id=\"copied\" role=\"status\"></span><details><summary>The "
        "report</summary>"
        "<pre>" +
        escapeHTML(report.Json) + "</pre></details><p class=\"version\">Version " +
        korrin::Version + "</p></main><script type=\"application/json\" id=\"report\">" +
        report.Json + "</script><script>" + std::string(page_assets::Script) +
        "</script></body></html>\n";
    return page;
}

}  // namespace diagnostics
