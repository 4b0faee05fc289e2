// The optional list of web origins: who may call the bridge when it is in force, and that
// nothing changes without it.
#include "server/origins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_printer/fake_printer.h"
#include "support/bridge.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"

namespace {

using support::pki;
using namespace std::string_literals;
namespace http = boost::beast::http;

struct Call {
    std::string Method;
    std::string Path;
    std::string Origin;  // empty: no Origin header
    std::string Host;
    int Status;
    std::string AllowOrigin;               // empty: no such header
    std::string Refused;                   // the log line of a refused call
    std::string Extra = "";                // more header lines
    std::string AllowPrivateNetwork = "";  // empty: no such header
};

TEST(AllowedOrigins, OnlyListedOriginsAndLocalToolsAreServed) {
    support::FakePrinter printer(pki().Leaf, pki().Intermediate.Certificate);
    printer.script("/state", {200, R"({"state":{"serialNumber":"S1"}})"});
    for (const std::string path : {"/commands", "/file", "/logs/read"})
        printer.script(path, {200, "ok"});
    server::Server config;
    config.Printer = printer.endpoint(pki().Root.Certificate);
    config.Interfaces = [] { return networking::InterfaceAddresses{}; };
    config.AllowedOrigins = {"https://app.example.com", "http://localhost:5173"};
    auto bridge = support::startBridge(config);

    const std::string app = "https://app.example.com", dev = "http://localhost:5173";
    const std::vector<Call> cases = {
        {"GET", "/state", app, "localhost:8000", 200, app, ""},
        {"POST", "/commands", app, "localhost:8000", 200, app, ""},
        {"POST", "/file", dev, "127.0.0.1:8000", 200, dev, ""},
        {"POST", "/logs/read", app, "localhost", 200, app, ""},
        {"GET", "/client-state", dev, "localhost:8000", 200, dev, ""},
        {"OPTIONS", "/commands", app, "localhost:8000", 200, app, ""},
        {"GET", "/state", "https://evil.example", "localhost:8000", 403, "",
         "REFUSED origin https://evil.example"},
        {"POST", "/file", "null", "localhost:8000", 403, "", "REFUSED origin null"},
        {"OPTIONS", "/commands", "https://app.example.com:444", "localhost:8000", 403, "",
         "REFUSED origin https://app.example.com:444"},
        {"GET", "/nothing", "http://localhost:5174", "localhost:8000", 403, "",
         "REFUSED origin http://localhost:5174"},
        // A script or tool on this PC sends no Origin.
        {"GET", "/state", "", "localhost:8000", 200, "", ""},
        {"POST", "/commands", "", "127.0.0.1", 200, "", ""},
        {"GET", "/client-state", "", "[::1]:8000", 200, "", ""},
        {"GET", "/client-state", "", "LOCALHOST:8000", 200, "", ""},
        // A page that rebinds its own name to 127.0.0.1 sends no Origin on a simple GET.
        {"GET", "/state", "", "rebound.example:8000", 403, "", "REFUSED host rebound.example:8000"},
        {"POST", "/commands", "", "127.0.0.2:8000", 403, "", "REFUSED host 127.0.0.2:8000"},
        // Which of two Origin lines the browser sent cannot be known, even when both are listed.
        {"POST", "/commands", app, "localhost:8000", 403, "", "REFUSED two Origin header lines",
         "Origin: https://evil.example\r\n"},
        {"GET", "/state", app, "localhost:8000", 403, "", "REFUSED two Origin header lines",
         "Origin: " + app + "\r\n"},
        // Another site's link, image or no-cors fetch sends no Origin; the browser says where
        // it came from, and no page can change that.
        {"GET", "/state", "", "localhost:8000", 403, "",
         "REFUSED Sec-Fetch-Site cross-site without an Origin", "Sec-Fetch-Site: cross-site\r\n"},
        {"POST", "/commands", "", "127.0.0.1:8000", 403, "",
         "REFUSED Sec-Fetch-Site same-site without an Origin", "Sec-Fetch-Site: same-site\r\n"},
        {"GET", "/nothing", "", "localhost:8000", 403, "",
         "REFUSED Sec-Fetch-Site cross-site without an Origin", "Sec-Fetch-Site: cross-site\r\n"},
        {"GET", "/state", "", "localhost:8000", 403, "",
         "REFUSED Sec-Fetch-Site Cross-Site without an Origin", "Sec-Fetch-Site: Cross-Site\r\n"},
        // An address typed or opened from outside the browser, the bridge's own page.
        {"GET", "/state", "", "localhost:8000", 200, "", "", "Sec-Fetch-Site: none\r\n"},
        {"GET", "/client-state", "", "localhost:8000", 200, "", "",
         "Sec-Fetch-Site: same-origin\r\n"},
        {"GET", "/state", "", "rebound.example:8000", 403, "", "REFUSED host rebound.example:8000",
         "Sec-Fetch-Site: same-origin\r\n"},
        // A listed page's own calls carry its Origin, from whichever site.
        {"POST", "/commands", app, "localhost:8000", 200, app, "",
         "Sec-Fetch-Site: cross-site\r\n"},
        // The older private-network pre-flight: allowed for a listed origin, when asked only.
        {"OPTIONS", "/file", app, "localhost:8000", 200, app, "",
         "Access-Control-Request-Private-Network: true\r\n", "true"},
        {"OPTIONS", "/file", "https://evil.example", "localhost:8000", 403, "",
         "REFUSED origin https://evil.example", "Access-Control-Request-Private-Network: true\r\n"},
        {"OPTIONS", "/file", "", "localhost:8000", 200, "", "",
         "Access-Control-Request-Private-Network: true\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Method + " " + c.Path + " from " + c.Origin + " to " + c.Host);
        auto requestsBefore = printer.requests().size();
        auto statesBefore = bridge.Adapter->calls().size();
        support::StderrCapture captured;
        support::Connection connection(bridge.Port);
        std::string raw = c.Method + " " + c.Path + " HTTP/1.1\r\nHost: " + c.Host + "\r\n";
        if (!c.Origin.empty()) raw += "Origin: " + c.Origin + "\r\n";
        raw += c.Extra;
        if (c.Method == "POST") raw += "Content-Type: application/json\r\nContent-Length: 2\r\n";
        auto response = connection.request(raw + "Connection: close\r\n\r\n" +
                                           (c.Method == "POST" ? "{}" : ""));
        std::string log = captured.text();

        EXPECT_EQ(response.result_int(), c.Status);
        auto allow = response.find("Access-Control-Allow-Origin");
        EXPECT_EQ(allow == response.end() ? "" : std::string(allow->value()), c.AllowOrigin);
        auto privateNetwork = response.find("Access-Control-Allow-Private-Network");
        EXPECT_EQ(privateNetwork == response.end() ? "" : std::string(privateNetwork->value()),
                  c.AllowPrivateNetwork);
        bool routed = c.Status == 200 && c.Path != "/nothing";
        EXPECT_EQ(response[http::field::vary], routed ? "Origin" : "");
        EXPECT_EQ(response.find("Access-Control-Allow-Methods") != response.end(), routed);
        bool forwarded = routed && c.Method != "OPTIONS" && c.Path != "/client-state";
        EXPECT_EQ(printer.requests().size() - requestsBefore, forwarded ? 1u : 0u);
        if (c.Status == 403) {
            EXPECT_EQ(response.body(), "");
            EXPECT_EQ(bridge.Adapter->calls().size(), statesBefore) << "the state row changed";
            EXPECT_NE(log.find(" " + c.Refused + "\n"), std::string::npos) << log;
            EXPECT_EQ(log.find(" GET "), std::string::npos) << log;
            EXPECT_EQ(log.find(" POST "), std::string::npos) << log;
        }
    }
}

TEST(AllowedOrigins, WithoutAListEveryOriginIsServedAsBefore) {
    auto bridge = support::startBridge([] {
        server::Server config;
        config.Printer = support::noPrinter();
        config.Interfaces = [] { return networking::InterfaceAddresses{}; };
        return config;
    }());
    for (const std::string origin :
         {"Origin: https://evil.example\r\n", "Origin: null\r\n", "Sec-Fetch-Site: cross-site\r\n",
          "Origin: https://evil.example\r\nSec-Fetch-Site: same-site\r\n"}) {
        SCOPED_TRACE(origin);
        auto response = support::request(bridge.Port, "GET", "/client-state", "", origin);
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response["Access-Control-Allow-Origin"], "*");
        EXPECT_EQ(response.find(http::field::vary), response.end());
    }
}

struct ListFile {
    const char* Name;
    std::optional<std::string> Text;  // nullopt: no file
    server::Allowed Read;
    std::vector<std::string> Logged;  // what the ignored lines' log lines end with
};

TEST(AllowedOrigins, TheFileListsOneOriginALine) {
    const std::vector<ListFile> cases = {
        {"missing", std::nullopt, std::nullopt, {}},
        {"empty", "", std::nullopt, {}},
        {"only comments", "# who may call\n\n   # nobody yet\n", std::nullopt, {}},
        {"origins, comments, spaces and CR LF",
         "# the web app\r\nhttps://app.example.com\r\n  http://localhost:5173  "
         "\n\nHTTPS://Other.Example:8443\n",
         server::OriginList{"https://app.example.com", "http://localhost:5173",
                            "https://other.example:8443"},
         {}},
        {"lines that are not origins",
         "https://app.example.com/\napp.example.com\nhttps://good.example\nnull\nhttps://x:port\n"
         "https://a.example|0\n",
         server::OriginList{"https://good.example"},
         {"line 1 is not an origin, ignored: https://app.example.com/",
          "line 2 is not an origin, ignored: app.example.com",
          "line 4 is not an origin, ignored: null",
          "line 5 is not an origin, ignored: https://x:port",
          "line 6 is not an origin, ignored: https://a.example|0"}},
        // Read as bytes: a 0x1A byte ends no file, and a control byte spoils only its entry.
        {"a 0x1A byte before the origin",
         std::string("\x1A\r\nhttps://app.example.com\r\n"),
         server::OriginList{"https://app.example.com"},
         {"line 1 is not an origin, ignored: \\x1A"}},
        {"control bytes in every entry",
         "\x1A\r\nhttps://app.example.com\x1A\r\nhttps://a\x00pp.example.com\n"
         "https://app.example.com\x7F\n"s,
         server::OriginList{},
         {"line 1 is not an origin, ignored: \\x1A",
          "line 2 is not an origin, ignored: https://app.example.com\\x1A",
          "line 3 is not an origin, ignored: https://a\\x00pp.example.com",
          "line 4 is not an origin, ignored: https://app.example.com\\x7F"}},
        // A list whose every entry is mistyped admits nobody, not everybody.
        {"no line an origin",
         "# the web app\nhttps://app.example.com/\n",
         server::OriginList{},
         {"line 2 is not an origin, ignored: https://app.example.com/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string file = c.Text ? support::writeTempFile("allowed-origins.txt", *c.Text)
                                  : support::writeTempFile("other.txt", "") + ".missing";
        support::StderrCapture captured;
        EXPECT_EQ(server::allowedOrigins(file).List, c.Read);
        std::string log = captured.text();
        for (const auto& line : c.Logged) {
            EXPECT_NE(log.find(" ERROR " + file + " " + line + "\n"), std::string::npos) << log;
        }
        // Besides those, the one line that says which list is in force.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(c.Logged.size()) + 1)
            << log;
    }
}

// Without a policy (never set on Linux) the file's list is in force, and the start says so.
TEST(AllowedOrigins, TheStartSaysWhichListIsInForce) {
    struct Case {
        std::string Text;
        server::Allowed Allowed;
        std::string Line;  // FILE: the file's name
    };
    const std::vector<Case> cases = {
        {"https://app.example.com\nnot an origin\nhttp://localhost:5173\n",
         server::OriginList{"https://app.example.com", "http://localhost:5173"},
         " ALLOWED origins from FILE: https://app.example.com http://localhost:5173\n"},
        {"# nobody yet\n", std::nullopt, " ALLOWED every origin: none listed in FILE\n"},
        {"https://app.example.com/\napp.example.com\n", server::OriginList{},
         " REFUSED every origin: no valid entry in FILE\n"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.Text);
        auto file = support::writeTempFile("allowed-origins.txt", c.Text);
        c.Line.replace(c.Line.find("FILE"), 4, file);
        support::StderrCapture captured;
        EXPECT_EQ(server::allowedOrigins(file).List, c.Allowed);
        auto log = captured.text();
        // The first line: what a reader of the log sees before any entry's error.
        EXPECT_EQ(log.find('\n'), log.find(c.Line) + c.Line.size() - 1) << log;
    }
}

// A list that is there but cannot be read says nothing of who may call: nobody may.
TEST(AllowedOrigins, AListThatCannotBeReadAdmitsNobody) {
    auto base = support::writeTempFile("allowed-origins.txt", "");
    auto folder = base + ".folder", link = base + ".link";
    std::filesystem::create_directory(folder);
    std::filesystem::create_symlink(base + ".nowhere", link);
    // Over the bound by a few bytes, it is refused whole, the origin it begins with too.
    auto huge = support::writeTempFile("allowed-origins.txt",
                                       "https://app.example.com\n" + std::string(1 << 20, '#'));
    for (const auto& [file, why] :
         {std::pair{folder, "it is not a file"}, std::pair{link, "No such file or directory"},
          std::pair{huge, "it is larger than 1024 KiB"}}) {
        SCOPED_TRACE(file);
        support::StderrCapture captured;
        EXPECT_EQ(server::allowedOrigins(file).List, server::OriginList{});
        auto log = captured.text();
        EXPECT_NE(log.find(" REFUSED every origin: no valid entry in " + file + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" ERROR " + file + " cannot be read: " + why + "\n"), std::string::npos)
            << log;
    }
}

TEST(AllowedOrigins, AListWithNothingValidRefusesEveryPage) {
    support::FakePrinter printer(pki().Leaf, pki().Intermediate.Certificate);
    printer.script("/state", {200, R"({"state":{"serialNumber":"S1"}})"});
    server::Server config;
    config.Printer = printer.endpoint(pki().Root.Certificate);
    config.Interfaces = [] { return networking::InterfaceAddresses{}; };
    config.AllowedOrigins = server::OriginList{};
    auto bridge = support::startBridge(config);
    for (const std::string origin : {"https://evil.example", "https://app.example.com", "null"}) {
        SCOPED_TRACE(origin);
        auto response =
            support::request(bridge.Port, "GET", "/state", "", "Origin: " + origin + "\r\n");
        EXPECT_EQ(response.result_int(), 403);
        EXPECT_EQ(response.find("Access-Control-Allow-Origin"), response.end());
    }
    EXPECT_EQ(printer.requests().size(), 0u);
    // A tool on this PC sends no Origin, and is served as under any list.
    EXPECT_EQ(support::request(bridge.Port, "GET", "/state", "").result_int(), 200);
}

}  // namespace
