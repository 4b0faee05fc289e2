#include "server/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "fake_printer/fake_printer.h"
#include "support/bridge.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"
#include "version.h"

namespace {

namespace http = boost::beast::http;
using support::Response;

const std::vector<std::pair<std::string, std::string>> corsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE"},
    {"Access-Control-Allow-Headers",
     "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token"},
    {"Access-Control-Expose-Headers", "Authorization"},
};

bool hasAnyCors(const Response& response) {
    for (const auto& [name, value] : corsHeaders) {
        if (response.find(name) != response.end()) return true;
    }
    return false;
}

void expectExactCors(const Response& response) {
    for (const auto& [name, value] : corsHeaders) {
        EXPECT_EQ(
            std::distance(response.equal_range(name).first, response.equal_range(name).second), 1)
            << name;
        EXPECT_EQ(response[name], value) << name;
    }
}

server::Server offline() {
    server::Server config;
    config.Printer = support::noPrinter();
    config.Interfaces = [] { return networking::InterfaceAddresses{}; };
    return config;
}

class Frame : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { bridge = new support::Bridge(support::startBridge(offline())); }
    static support::Bridge* bridge;
};
support::Bridge* Frame::bridge = nullptr;

struct WrongMethod {
    std::string Method;
    std::string Path;
};

TEST_F(Frame, AnyOtherMethodOnARoutedPathIsAnEmpty200WithCorsOnly) {
    const std::vector<WrongMethod> cases = {
        {"OPTIONS", "/state"},     {"GET", "/commands"},
        {"POST", "/client-state"}, {"get", "/state"},
        {"PUT", "/file"},          {"DELETE", "/logs/read"},
        {"PROPFIND", "/state"},    {"X-CUSTOM_1", "/client-state"},
        {"post", "/commands"},     {"M!#$%&'*+-.^_`|~9", "/file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Method + " " + c.Path);
        auto response = support::request(bridge->Port, c.Method, c.Path);
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), "");
        expectExactCors(response);
        if (c.Method == "OPTIONS") {
            // Nothing beside the cross-origin headers but the framing.
            for (const auto& field : response) {
                std::string name(field.name_string());
                bool cors = name.rfind("Access-Control-", 0) == 0;
                EXPECT_TRUE(cors || name == "Content-Length" || name == "Connection") << name;
            }
        }
    }
}

struct PrivateNetwork {
    std::string Method;
    std::string Path;
    std::string Asked;    // the Access-Control-Request-Private-Network line, if any
    std::string Allowed;  // Access-Control-Allow-Private-Network; empty: no such header
};

// The private-network pre-flight that Chrome sent and Edge 131-137 enforced: the one header
// more appears on a pre-flight that asked for it, and nowhere else.
TEST_F(Frame, APrivateNetworkPreflightIsAllowedWhereAsked) {
    const std::string asked = "Access-Control-Request-Private-Network: true\r\n";
    const std::vector<PrivateNetwork> cases = {
        {"OPTIONS", "/state", asked, "true"},
        {"OPTIONS", "/file", asked, "true"},
        {"OPTIONS", "/client-state", "Access-Control-Request-Private-Network: TRUE\r\n", "true"},
        {"OPTIONS", "/state", "Access-Control-Request-Private-Network: false\r\n", ""},
        {"OPTIONS", "/state", "", ""},
        {"PUT", "/file", asked, ""},
        {"GET", "/client-state", asked, ""},
        {"OPTIONS", "/nothing", asked, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Method + " " + c.Path + " " + c.Asked);
        auto response = support::request(bridge->Port, c.Method, c.Path, "",
                                         "Access-Control-Request-Method: POST\r\n" + c.Asked);
        EXPECT_EQ(response.result_int(), c.Path == "/nothing" ? 404 : 200);
        auto allowed = response.equal_range("Access-Control-Allow-Private-Network");
        EXPECT_EQ(std::distance(allowed.first, allowed.second), c.Allowed.empty() ? 0 : 1);
        if (!c.Allowed.empty()) {
            EXPECT_EQ(allowed.first->value(), c.Allowed);
            EXPECT_EQ(response.body(), "");
            expectExactCors(response);
        }
    }
}

struct Unrouted {
    std::string Target;
    int Status;
    std::string Location;
};

TEST_F(Frame, UnroutedAndUncleanPathsAnswerWithoutCors) {
    const std::vector<Unrouted> cases = {
        {"/state/", 404, ""},
        {"/nothing", 404, ""},
        {"/", 404, ""},
        {"/State", 404, ""},
        {"/logs", 404, ""},
        {"//state", 301, "/state"},
        {"//state?serial=1&x", 301, "/state?serial=1&x"},
        {"/./state", 301, "/state"},
        {"/logs/../state", 301, "/state"},
        {"/logs//read", 301, "/logs/read"},
        {"/../state", 301, "/state"},
        {"/logs/./read/", 301, "/logs/read/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        auto response = support::request(bridge->Port, "GET", c.Target);
        EXPECT_EQ(response.result_int(), c.Status);
        EXPECT_FALSE(hasAnyCors(response));
        if (c.Status == 301) {
            EXPECT_EQ(response[http::field::location], c.Location);
        }
    }
}

struct HostCase {
    std::string Hosts;  // the request's Host lines
    int Status;
    std::string Refused;  // the log line of a refused request
};

TEST_F(Frame, OneValidHostOrA400WithoutCors) {
    const std::vector<HostCase> cases = {
        {"Host: localhost:8000\r\n", 200, ""},
        {"Host: 127.0.0.1\r\n", 200, ""},
        {"Host: [::1]:8000\r\n", 200, ""},
        {"Host: app.example.com\r\n", 200, ""},
        {"Host: \r\n", 200, ""},  // an empty Host is allowed
        {"Host: localhost\r\nHost: localhost\r\n", 400, "REFUSED two Host header lines"},
        {"Host: localhost\r\nHost: evil.example\r\n", 400, "REFUSED two Host header lines"},
        {"Host: local host\r\n", 400, "REFUSED invalid host local host"},
        {"Host: localhost:80a\r\n", 400, "REFUSED invalid host localhost:80a"},
        {"Host: app.example/state\r\n", 400, "REFUSED invalid host app.example/state"},
        {"Host: [::1\r\n", 400, "REFUSED invalid host [::1"},
        {"Host: user@app.example\r\n", 400, "REFUSED invalid host user@app.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Hosts);
        support::StderrCapture captured;
        support::Connection connection(bridge->Port);
        auto response = connection.request("GET /client-state HTTP/1.1\r\n" + c.Hosts +
                                           "Connection: close\r\n\r\n");
        auto log = captured.text();
        EXPECT_EQ(response.result_int(), c.Status);
        if (c.Status == 200) {
            expectExactCors(response);
            continue;
        }
        EXPECT_FALSE(hasAnyCors(response));
        EXPECT_EQ(response.body().rfind("400 Bad Request: ", 0), 0u) << response.body();
        EXPECT_NE(log.find(" " + c.Refused + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("GET client-state"), std::string::npos) << "the route ran: " << log;
    }
}

TEST_F(Frame, QueryStringIsIgnoredForMatching) {
    auto response = support::request(bridge->Port, "GET", "/client-state?x=1&y=/..");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    expectExactCors(response);
    EXPECT_EQ(
        response.body(),
        R"({"networkInterfaces":[],"printerNetworkInterface":-1,"status":true,"clientVersion":")" +
            std::string(korrin::Version) + "\"}");

    // The state route is reached too: with no printer it fails, still with cross-origin headers.
    response = support::request(bridge->Port, "GET", "/state?cache=0");
    EXPECT_EQ(response.result_int(), 500);
    EXPECT_EQ(response.body(), "");
    expectExactCors(response);
}

TEST_F(Frame, KeepAliveRequestsAreAnsweredInOrder) {
    support::Connection connection(bridge->Port);
    // Pipelined: both requests are written before either answer is read.
    connection.send(
        "OPTIONS /state HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /client-state HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = connection.receive();
    auto second = connection.receive();
    auto third = connection.receive();
    EXPECT_EQ(first.body(), "");
    EXPECT_NE(second.body().find("clientVersion"), std::string::npos);
    EXPECT_EQ(third.result_int(), 404);
    // A wrong-method request with a body leaves the connection usable.
    auto afterBody = connection.request(
        "GET /commands HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "OPTIONS /file HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(afterBody.result_int(), 200);
    EXPECT_EQ(connection.receive().result_int(), 200);
}

TEST_F(Frame, ARequestThatCannotBeParsedGetsA400) {
    for (const std::string raw : {"GET /state HTTP/9.9\r\n\r\n", "GET\x01 /state HTTP/1.1\r\n\r\n",
                                  "GET /state HTTP/1.1\r\nBad Header\r\n\r\n"}) {
        SCOPED_TRACE(raw);
        support::Connection connection(bridge->Port);
        EXPECT_EQ(connection.request(raw).result_int(), 400);
    }
}

TEST_F(Frame, ASecondConnectionIsServedWhileTheFirstIsHeldOpen) {
    support::Connection held(bridge->Port);
    held.send("GET /client-state HTTP/1.1\r\nHost: x\r\n");  // header never finished
    auto response = support::request(bridge->Port, "OPTIONS", "/state");
    EXPECT_EQ(response.result_int(), 200);
    held.send("\r\n");
    EXPECT_EQ(held.receive().result_int(), 200);
}

TEST_F(Frame, ListensOnLoopbackOnly) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    // Another address of this machine's loopback range is not the listening address.
    socket.connect({boost::asio::ip::make_address("127.0.0.2"), bridge->Port}, ec);
    EXPECT_TRUE(ec) << "the bridge answered on 127.0.0.2";
}

TEST(Start, ATakenPortEndsInFailedToStartAndNothingElse) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::address_v4::loopback(), 0});
    int port = taken.local_endpoint().port();

    support::StatusLog statuses;
    auto config = offline();
    config.Port = port;
    config.SetServerStatus = statuses.setter();
    server::Start(config);  // returns: serving failed

    auto calls = statuses.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "FAILED_TO_START");
    EXPECT_EQ(calls[0].second, "on port " + std::to_string(port));
}

TEST(Start, ConnectionsBeyondTheUsualDescriptorLimitAreServed) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1024) GTEST_SKIP() << "the hard descriptor limit is too low to show it";
    rlimit low{256, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    auto bridge = support::startBridge(offline());
    // Each idle connection takes a descriptor at both of its ends, all in this process.
    std::vector<std::unique_ptr<support::Connection>> idle;
    for (int i = 0; i < 300; ++i)
        idle.push_back(std::make_unique<support::Connection>(bridge.Port));
    EXPECT_EQ(support::request(bridge.Port, "OPTIONS", "/state").result_int(), 200u);
}

struct ThreadFailure {
    const char* Name;
    int Failing;  // thread starts in a row that fail
    std::errc Why;
    bool Throws = false;  // no memory for the thread's state: std::bad_alloc, not an error
};

// A connection that cannot have a thread yet is not accepted and reset: it waits in the listen
// queue, and is answered once a thread is free or can be started.
TEST(Start, AConnectionThatGetsNoThreadWaitsForOne) {
    const std::vector<ThreadFailure> cases = {
        {"out of threads a moment", 1, std::errc::resource_unavailable_try_again},
        {"a while out of memory", 25, std::errc::not_enough_memory},
        // As when 32-bit Windows has given thousands of connections all its address space.
        {"no memory for the thread's state", 3, std::errc::not_enough_memory, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        support::FakePrinter printer(support::pki().DirectLeaf);
        printer.script("/state", {200, "{}", {}, std::chrono::milliseconds(1500)});
        auto failing = std::make_shared<std::atomic<int>>(0);
        auto config = offline();
        config.Printer = printer.endpoint(support::pki().Root.Certificate);
        config.StartThread = [failing, c](std::function<void()> work) {
            if (failing->fetch_sub(1) > 0) {
                if (c.Throws) throw std::bad_alloc();
                return std::make_error_code(c.Why);
            }
            std::thread(std::move(work)).detach();
            return std::error_code();
        };
        auto bridge = support::startBridge(config);
        // The one thread there is waits for the printer; no other can be started for a while.
        support::Connection busy(bridge.Port);
        busy.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        failing->store(c.Failing);
        support::StderrCapture captured;
        auto start = std::chrono::steady_clock::now();

        EXPECT_EQ(support::request(bridge.Port, "OPTIONS", "/state").result_int(), 200);
        EXPECT_EQ(busy.receive().result_int(), 200);

        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        std::string text = captured.text();
        std::regex line(R"(\d{2}:\d{2}:\d{2} ERROR a new connection waits: no thread could be )"
                        R"(started for it: )" +
                        std::make_error_code(c.Why).message() + "\n");
        auto lines = std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                                   std::sregex_iterator());
        EXPECT_GE(lines, 1) << text;
        EXPECT_LE(lines, seconds.count() + 1) << text;  // at most one a second
        EXPECT_EQ(bridge.Server->calls().size(), 1u) << "the server row changed";
    }
}

// At the thread cap (the 32-bit Windows program's, or the system's) the connection idle
// longest is closed, so that a new one is served.
TEST(Start, AtTheThreadCapTheIdlestConnectionMakesRoomForANewOne) {
    auto config = offline();
    config.MaxThreads = 2;
    auto bridge = support::startBridge(config);
    const std::string options = "OPTIONS /state HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<support::Connection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<support::Connection>(bridge.Port));
        // Answered, and kept alive: its thread waits on it for the next request.
        EXPECT_EQ(held.back()->request(options).result_int(), 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        held.push_back(std::make_unique<support::Connection>(bridge.Port));
        EXPECT_EQ(held.back()->request(options).result_int(), 200);
        // The one idle longest was closed for it.
        boost::system::error_code ec;
        char byte;
        held[round]->socket().read_some(boost::asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    }
    for (auto kept = held.end() - 2; kept != held.end(); ++kept) {
        EXPECT_EQ((*kept)->request(options).result_int(), 200);
    }
}

// The two loopback listeners share the threads: the one left waiting after an IPv6 call serves
// an IPv4 one too, however few threads there may be.
TEST(Start, BothLoopbackListenersShareTheThreads) {
    auto config = offline();
    config.MaxThreads = 1;
    auto bridge = support::startBridge(config);
    const std::string options = "OPTIONS /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::optional<support::Connection> v6;
    try {
        v6.emplace(bridge.Port, boost::asio::ip::address_v6::loopback());
    } catch (const boost::system::system_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_EQ(v6->request(options).result_int(), 200);
    // Past the wait after which a thread ends while another waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    support::Connection v4(bridge.Port);
    v4.send(options);
    pollfd answer{v4.socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&answer, 1, 5000), 1) << "no answer on IPv4";
    EXPECT_EQ(v4.receive().result_int(), 200);
}

// A connection whose head has begun to come is not the one closed while another is idle, even
// when it has waited longer.
TEST(Start, AtTheThreadCapAHeadBegunOutlastsAnIdleConnection) {
    auto config = offline();
    config.MaxThreads = 2;
    auto bridge = support::startBridge(config);
    const std::string options = "OPTIONS /state HTTP/1.1\r\nHost: x\r\n\r\n";
    support::Connection begun(bridge.Port), idle(bridge.Port);
    begun.send("OPTIONS /state HTTP/1.1\r\nHost: x\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(idle.request(options).result_int(), 200);
    support::Connection fresh(bridge.Port);
    EXPECT_EQ(fresh.request(options).result_int(), 200);
    boost::system::error_code ec;
    char byte;
    idle.socket().read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    begun.send("\r\n");
    EXPECT_EQ(begun.receive().result_int(), 200);
}

TEST(Start, LogsStartingServerInTheLogFormat) {
    support::StderrCapture captured;
    auto bridge = support::startBridge(offline());
    support::request(bridge.Port, "GET", "/client-state");
    std::string text = captured.text();

    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)" + stamp + "STARTING server\n")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)" + stamp + "GET client-state\n")))
        << text;
}

}  // namespace
