// The printer routes end to end inside the test process: browser socket → bridge → fake
// printer over TLS → back.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <fstream>
#include <regex>
#include <thread>

#include "fake_printer/fake_printer.h"
#include "support/bridge.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using support::Answer;
using support::FakePrinter;
using support::pki;
using support::Rig;
namespace http = boost::beast::http;

struct StateCase {
    std::string Body;
    std::string Serial;
};

TEST(StateRoute, AnswersWithThePrinterBodyAndShowsTheSerial) {
    Rig rig;
    const std::vector<StateCase> cases = {
        {R"({"state":{"serialNumber":"KP-0042","temp":21}})", "KP-0042"},
        {R"({"state":{"model":"x"}})", ""},
        {R"({"state":{"serialNumber":417}})", "417"},
        {R"({"state":{"serialNumber":4.17e2}})", "417"},
        {"not json at all", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        rig.printer.script("/state",
                           {200, c.Body, {{"Content-Type", "text/plain"}, {"X-Printer", "1"}}});
        auto response = support::request(rig.bridge.Port, "GET", "/state");
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), c.Body);
        EXPECT_EQ(response[http::field::content_type], "application/json");
        EXPECT_EQ(response.find("X-Printer"), response.end());
        auto calls = rig.bridge.Adapter->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), std::make_pair(std::string("CONNECTED"), c.Serial));
    }
}

TEST(StateRoute, AFailureIsA500WithAnEmptyBodyAndTurnsTheRowRed) {
    Rig rig;
    rig.printer.script("/state", {500, "printer trouble"});
    support::StderrCapture log;
    auto response = support::request(rig.bridge.Port, "GET", "/state");
    std::string text = log.text();
    EXPECT_EQ(response.result_int(), 500);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_EQ(rig.bridge.Adapter->calls().back(),
              std::make_pair(std::string("CONNECTION_FAILED"), std::string()));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d\d:\d\d:\d\d GET state\n)"))) << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\d\d:\d\d:\d\d ERROR failed to get printer state \n)")))
        << text;

    server::Server offline;
    offline.Printer = support::noPrinter();
    auto noPrinter = support::startBridge(offline);
    response = support::request(noPrinter.Port, "GET", "/state");
    EXPECT_EQ(response.result_int(), 500);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(noPrinter.Adapter->calls().back().first, "CONNECTION_FAILED");
}

TEST(StateRoute, ABrowserThatLeavesStillGetsTheRowUpdated) {
    Rig rig;
    rig.printer.script("/state", {200, R"({"state":{"serialNumber":"late"}})", {}, 500ms});
    {
        support::Connection browser(rig.bridge.Port);
        browser.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
    }  // gone before the printer answers
    EXPECT_EQ(rig.bridge.Adapter->waitFor("CONNECTED"), "late");
}

struct PostCase {
    const char* Route;
    const char* PrinterPath;
    const char* LogLine;
};

TEST(PostRoutes, ForwardTheBodyAndAnswerByTheRules) {
    Rig rig;
    const std::vector<PostCase> routes = {
        {"/commands", "/commands", "POST commands"},
        {"/file", "/file", "POST file"},
        {"/logs/read", "/logs/read", "POST logs"},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.Route);
        rig.printer.script(route.PrinterPath, {200, "{\"done\":true}"});
        support::StderrCapture log;
        auto response = support::request(rig.bridge.Port, "POST", route.Route, "{\"go\":1}",
                                         "Content-Type: application/json\r\n");
        std::string text = log.text();
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), "{\"done\":true}");
        EXPECT_EQ(response[http::field::content_type], "application/json");
        EXPECT_EQ(rig.printer.requests().back().Body, "{\"go\":1}");
        EXPECT_NE(text.find(std::string(route.LogLine) + "\n"), std::string::npos) << text;

        for (int status : {204, 404, 201}) {
            rig.printer.script(route.PrinterPath, {status, "dropped"});
            response = support::request(rig.bridge.Port, "POST", route.Route, "x");
            EXPECT_EQ(response.result_int(), 500);
            EXPECT_EQ(response.body(), "failed to get printer response");
        }
        rig.printer.script(route.PrinterPath, {200, ""});
        response = support::request(rig.bridge.Port, "POST", route.Route, "");
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(rig.printer.requests().back().all("Content-Length"),
                  std::vector<std::string>{"0"});
    }
    EXPECT_TRUE(rig.bridge.Adapter->calls().empty());  // only the state route reports
}

TEST(PostRoutes, WithoutAPrinterTheBodyIsTheClientsError) {
    server::Server offline;
    offline.Printer = support::noPrinter();
    offline.Printer.TrustAnchorFile =
        support::writeTempFile("printer-ca.pem", pki().Root.Certificate);
    auto bridge = support::startBridge(offline);
    support::StderrCapture log;
    auto response = support::request(bridge.Port, "POST", "/commands", "{}");
    std::string text = log.text();
    EXPECT_EQ(response.result_int(), 500);
    EXPECT_FALSE(response.body().empty());
    EXPECT_NE(response.body(), "failed to get printer response");
    EXPECT_NE(text.find("ERROR " + response.body() + " \n"), std::string::npos) << text;
}

TEST(PostRoutes, ThePrinterSeesNoneOfTheBrowsersOtherHeaders) {
    Rig rig;
    rig.printer.script("/commands", {200, "ok"});
    support::Connection browser(rig.bridge.Port);
    auto response = browser.request(
        "POST /commands?x=1 HTTP/1.1\r\nHost: localhost:8000\r\nOrigin: http://app.example\r\n"
        "Cookie: session=1\r\nAuthorization: Bearer t\r\nX-CSRF-Token: abc\r\nAccept: */*\r\n"
        "Content-Type: text/first\r\nContent-Type: text/second\r\nUser-Agent: browser\r\n"
        "Content-Length: 4\r\n\r\nbody");
    EXPECT_EQ(response.result_int(), 200);
    auto got = rig.printer.requests().back();
    EXPECT_EQ(got.Target, "/commands");
    EXPECT_EQ(got.all("Content-Type"), std::vector<std::string>{"text/first"});
    EXPECT_TRUE(got.Chunked);
    for (const char* name : {"Origin", "Cookie", "Authorization", "X-CSRF-Token", "Accept",
                             "Expect", "Content-Length", "Referer"}) {
        EXPECT_FALSE(got.has(name)) << name;
    }
    EXPECT_NE(got.all("User-Agent").front(), "browser");

    // Without a content type the printer gets an empty one.
    response = browser.request("POST /file HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(response.result_int(), 500);  // /file is not scripted: the printer said 404
    EXPECT_EQ(rig.printer.requests().back().all("Content-Type"), std::vector<std::string>{""});
}

TEST(PostRoutes, AClientWaitingFor100ContinueIsToldToSend) {
    Rig rig;
    rig.printer.script("/file", {200, "stored"});
    support::Connection browser(rig.bridge.Port);
    browser.send(
        "POST /file HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    char interim[25] = {};
    boost::asio::read(browser.socket(), boost::asio::buffer(interim, 25));
    EXPECT_EQ(std::string(interim, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    browser.send("abc");
    auto response = browser.receive();
    EXPECT_EQ(response.body(), "stored");
    EXPECT_EQ(rig.printer.requests().back().Body, "abc");
}

char uploadByte(std::size_t i) { return static_cast<char>((i * 131 + i / 4096) & 0xFF); }

TEST(PostRoutes, ALargeUploadIsStreamedIntact) {
    // Larger than every buffer on the way, and a multiple of none of them.
    constexpr std::size_t size = (20u << 20) + 12345;
    std::vector<char> whole(size);  // only to know the hash; freed before the upload
    for (std::size_t i = 0; i < size; ++i) whole[i] = uploadByte(i);
    auto hash = support::fnv1a(whole.data(), size);
    whole = {};

    Rig rig;
    rig.printer.keepBodyBytes(0);
    rig.printer.script("/file", {200, "{\"stored\":true}"});
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        support::resetPeak();
        long before = support::peakResidentKiB();

        support::Connection browser(rig.bridge.Port);
        browser.send(
            std::string(
                "POST /file HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n") +
            (chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                     : "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
        std::vector<char> piece(1 << 16);
        for (std::size_t at = 0; at < size; at += piece.size()) {
            std::size_t count = std::min(piece.size(), size - at);
            for (std::size_t i = 0; i < count; ++i) piece[i] = uploadByte(at + i);
            if (chunked) {
                char head[16];
                std::snprintf(head, sizeof head, "%zx\r\n", count);
                browser.send(head);
            }
            browser.send(std::string(piece.data(), count) + (chunked ? "\r\n" : ""));
        }
        if (chunked) browser.send("0\r\n\r\n");
        auto response = browser.receive();
        long growthKiB = support::peakResidentKiB() - before;

        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), "{\"stored\":true}");
        auto got = rig.printer.requests().back();
        EXPECT_EQ(got.BodySize, size);
        EXPECT_EQ(got.BodyHash, hash);
        EXPECT_TRUE(got.Chunked);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A generous bound: the upload never sits whole in memory (the sanitizers keep freed
        // memory on purpose, so only the plain build can tell).
        EXPECT_LT(growthKiB, static_cast<long>(size / 1024 / 4)) << growthKiB << " KiB";
#else
        (void)growthKiB;
#endif
    }
}

TEST(StateRoute, AHundredCallsLeaveNoConnectionOpen) {
    Rig rig;
    rig.printer.script("/state", {200, R"({"state":{"serialNumber":"n"}})"});
    ASSERT_EQ(support::request(rig.bridge.Port, "GET", "/state").result_int(), 200);
    std::this_thread::sleep_for(100ms);
    int before = support::openDescriptors("socket:");
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(support::request(rig.bridge.Port, "GET", "/state").result_int(), 200);
    }
    int after = support::openDescriptors("socket:");
    for (int i = 0; i < 200 && after > before; ++i) {
        std::this_thread::sleep_for(10ms);
        after = support::openDescriptors("socket:");
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(rig.printer.handshakes(), 101);
}

// However long the browser keeps its connection, the printer's ends with the request.
TEST(StateRoute, ThePrintersConnectionEndsWithTheRequest) {
    Rig rig;
    std::string body = R"({"state":{"serialNumber":"n"}})";
    Answer kept;
    kept.Raw = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body};
    kept.HoldsOpen = true;
    rig.printer.script("/state", kept);
    support::Connection browser(rig.bridge.Port);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        auto answer = browser.request("GET /state HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(answer.body(), body);
        EXPECT_TRUE(answer.keep_alive());
        for (int i = 0; i < 200 && rig.printer.openConnections() > 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(rig.printer.openConnections(), 0);
    }
}

}  // namespace
