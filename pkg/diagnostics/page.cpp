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
extern const std::string_view Font, Header, Green, Red, Grey;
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
        base64(page_assets::Font) +
        ") format('truetype')}"
        "html{background:#fff;color:#000}"
        "body{margin:0;font-family:'DIN 1451',sans-serif;font-size:14px}"
        "header svg{display:block;width:100%;height:auto;max-height:90px}"
        "main{max-width:720px;margin:0 auto;padding:16px}"
        "h1{font-size:20px;font-weight:normal;margin:8px 0}"
        ".advice{font-size:16px;margin:0 0 16px}"
        ".warnings{margin:0 0 16px;padding:4px 8px;border-left:4px solid #e63231;"
        "background:#f6f6f6}"
        ".warnings p{margin:4px 0}"
        "ol{list-style:none;padding:0;margin:0 0 16px}"
        "li{display:grid;grid-template-columns:24px 1fr auto;column-gap:8px;align-items:center;"
        "padding:6px 0;border-bottom:1px solid #e6e6e6}"
        "li svg{width:24px;height:24px}"
        "li p{grid-column:2/4;margin:2px 0 0;font-size:12px;color:#303030}"
        ".ms,.version{color:#8d8c8b;font-size:11px}"
        ".failed .name{color:#e63231}.skipped .name{color:#8d8c8b}"
        "button,.button{font:inherit;padding:6px 12px;border:1px solid #8d8c8b;background:#fff;"
        "color:#000;text-decoration:none;cursor:pointer;display:inline-block}"
        "pre{white-space:pre-wrap;word-break:break-all;font-size:11px;background:#f6f6f6;"
        "padding:8px}";
    return text;
}

// Copies the embedded report: the clipboard where the browser gives it, otherwise a
// selection that the user copies.
constexpr std::string_view script =
    "(function(){"
    "var report=document.getElementById('report').textContent;"
    "var said=document.getElementById('copied');"
    "document.getElementById('copy').addEventListener('click',function(){"
    "function fallback(){var area=document.createElement('textarea');area.value=report;"
    "document.body.appendChild(area);area.select();"
    "var done=false;try{done=document.execCommand('copy')}catch(e){}"
    "area.remove();said.textContent=done?'Copied.':'Select the report below and copy it.'}"
    "if(navigator.clipboard&&navigator.clipboard.writeText){"
    "navigator.clipboard.writeText(report).then(function(){said.textContent='Copied.'},"
    "fallback)}else{fallback()}"
    "});"
    "})();";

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
        "'; script-src 'sha256-" + sha256Base64(script) +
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
        report.Json + "</script><script>" + std::string(script) + "</script></body></html>\n";
    return page;
}

}  // namespace diagnostics
