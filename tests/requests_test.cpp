// What the bridge reads of a browser's request, written byte for byte: framed as RFC 9112
// says, bounded in size and in time; what it cannot frame or refuses reaches no printer, and
// whatever a connection sends, the bridge holds little of it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_printer/fake_printer.h"
#include "support/bridge.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using support::pki;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using support::Sanitized;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// A connection to the bridge, shut down after 20 s at the latest so that a test cannot hang.
struct Client {
    explicit Client(std::uint16_t port) {
        socket.connect({asio::ip::address_v4::loopback(), port});
        watchdog = std::async(std::launch::async, [this, done = finished.get_future()] {
            if (done.wait_for(20s) == std::future_status::timeout) {
                ::shutdown(socket.native_handle(), SHUT_RDWR);
            }
        });
    }
    ~Client() {
        finished.set_value();
        watchdog.wait();
    }
    // The next answer, or its status 0 when the connection ended first.
    support::Response answer() {
        support::Response response;
        boost::beast::error_code ec;
        http::read(socket, buffer, response, ec);
        if (ec) response.result(0);
        return response;
    }
    // Whether the bridge has closed the connection (its reads end; its writes fail), once
    // what it sent before is read.
    bool closed() {
        std::vector<char> bytes(1 << 16);
        boost::beast::error_code ec;
        while (!ec) socket.read_some(asio::buffer(bytes), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    asio::io_context context;
    tcp::socket socket{context};
    boost::beast::flat_buffer buffer;
    std::promise<void> finished;
    std::future<void> watchdog;
};

struct Framing {
    std::string Codings;  // Transfer-Encoding lines, as sent
    int Status;
    std::string Version = "HTTP/1.1";
};

TEST(RequestFraming, OnlyChunkedIsDecodedAndAnythingElseIsA400ThatReachesNoPrinter) {
    support::FakePrinter printer(pki().DirectLeaf);
    printer.script("/commands", {200, "done"});
    server::Server config;
    config.Printer = printer.endpoint(pki().Root.Certificate);
    auto bridge = support::startBridge(config);
    const std::vector<Framing> cases = {
        {"Transfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked, x\r\n", 400},
        {"Transfer-Encoding: gzip, chunked, identity\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 400},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: chunked, chunked\r\n", 400},
        {"Transfer-Encoding: identity\r\n", 400},
        // HTTP/1.0 has no transfer codings: its framing is faulty whatever it names.
        {"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", 400, "HTTP/1.0"},
        {"Transfer-Encoding: chunked\r\n", 200},
        {"Transfer-Encoding: Chunked\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Codings);
        auto before = printer.requests().size();
        Client client(bridge.Port);
        // What follows the head would be read as a second request, were the body's end unknown.
        std::string body = "2\r\n{}\r\n0\r\n\r\nGET /client-state HTTP/1.1\r\nHost: x\r\n\r\n";
        asio::write(client.socket, asio::buffer("POST /commands " + c.Version + "\r\nHost: x\r\n" +
                                                c.Codings + "\r\n" + body));
        auto answer = client.answer();
        EXPECT_EQ(answer.result_int(), c.Status);
        if (c.Status == 400) {
            EXPECT_TRUE(client.closed());
            EXPECT_EQ(printer.requests().size(), before);
        } else {
            EXPECT_EQ(answer.body(), "done");
            ASSERT_EQ(printer.requests().size(), before + 1);
            EXPECT_EQ(printer.requests().back().Body, "{}");
            EXPECT_EQ(client.answer().result_int(), 200);  // the next request, pipelined
        }
    }
}

struct Flood {
    const char* Name;
    std::string Head;    // the request up to where the flood starts
    std::string Filler;  // sent again and again, up to the flood's size
    int Status;          // the answer, or 0 for a close without one
};

// A line that never ends, or a body that goes on: the bridge answers (or closes) at once,
// never reads the rest, and holds little of it whatever comes.
TEST(RequestLimits, AFloodIsCutOffAtOnceWithMemoryBounded) {
    support::FakePrinter printer(pki().DirectLeaf);
    printer.script("/commands", {200, "done"});
    server::Server config;
    config.Printer = printer.endpoint(pki().Root.Certificate);
    config.AllowedOrigins = server::OriginList{"https://app.example"};
    auto bridge = support::startBridge(config);
    const std::string chunked = "Host: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string endless = "Host: localhost\r\nContent-Length: 1099511627776\r\n\r\n";
    const std::vector<Flood> cases = {
        {"a chunk extension, to a route",
         "POST /commands HTTP/1.1\r\n" + chunked + "1;x=", std::string(1 << 16, 'a'), 500},
        {"a chunk extension, to no route",
         "POST /nope HTTP/1.1\r\n" + chunked + "1;x=", std::string(1 << 16, 'a'), 404},
        {"a trailer, to a route", "POST /commands HTTP/1.1\r\n" + chunked + "1\r\na\r\n0\r\nX-T: ",
         std::string(1 << 16, 'a'), 500},
        {"a trailer section, to a route", "POST /commands HTTP/1.1\r\n" + chunked + "0\r\n",
         "X-Trailer: a\r\n", 500},
        {"a header line", "GET /state HTTP/1.1\r\nX-Long: ", std::string(1 << 16, 'a'), 400},
        {"a body to no route", "POST /nope HTTP/1.1\r\n" + endless, std::string(1 << 16, 'a'), 404},
        {"a body from a refused origin",
         "POST /commands HTTP/1.1\r\nOrigin: https://evil.example\r\n" + endless,
         std::string(1 << 16, 'a'), 403},
    };
    const std::size_t size = (Sanitized ? 16ull : 128ull) << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto before = printer.requests().size();
        support::resetPeak();
        long peakBefore = support::peakResidentKiB();
        auto start = std::chrono::steady_clock::now();
        Client client(bridge.Port);
        auto sent = std::async(std::launch::async, [&] {
            boost::beast::error_code ec;
            std::size_t total = asio::write(client.socket, asio::buffer(c.Head), ec);
            while (!ec && total < size)
                total += asio::write(client.socket, asio::buffer(c.Filler), ec);
            return total;
        });
        auto answer = client.answer();
        EXPECT_EQ(answer.result_int(), c.Status) << answer.body();
        EXPECT_TRUE(client.closed());
        EXPECT_LT(sent.get(), size) << "the bridge read all of it";
        EXPECT_LT(secondsSince(start), 10);
        long growthKiB = support::peakResidentKiB() - peakBefore;
        if (!Sanitized) {
            EXPECT_LT(growthKiB, 16 << 10) << growthKiB << " KiB";
        }
        // A request to a route may have reached the printer; none sent it whole.
        for (auto i = before; i < printer.requests().size(); ++i) {
            EXPECT_LT(printer.requests()[i].Body.size(), 1u << 20);
        }
    }
}

// A head is bounded in bytes and in fields: kept, each field costs the heap far more than its
// bytes, so a head of empty fields within 8 KiB would hold 170 KiB a connection.
TEST(RequestLimits, AHeadIsBoundedInBytesAndInFields) {
    server::Server config;
    config.Printer = support::noPrinter();
    config.Interfaces = [] { return networking::InterfaceAddresses{}; };
    auto bridge = support::startBridge(config);
    auto fields = [](int count, std::size_t size) {
        std::string lines;
        for (int i = 0; i < count; ++i) {
            auto line = "X-" + std::to_string(i) + ": ";
            lines += line + std::string(size, 'v') + "\r\n";
        }
        return lines;
    };
    struct Case {
        const char* Name;
        std::string Fields;  // after Host
        int Status;
    };
    const std::vector<Case> cases = {
        {"100 fields", fields(99, 1), 200},
        {"101 fields", fields(100, 1), 400},
        {"2,000 empty fields", repeated("a:\r\n", 2000), 400},
        {"a few long fields within 8 KiB", fields(7, 1000), 200},
        {"a few long fields past 8 KiB", fields(9, 1000), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Client client(bridge.Port);
        asio::write(client.socket, asio::buffer("OPTIONS /state HTTP/1.1\r\nHost: localhost\r\n" +
                                                c.Fields + "\r\n"));
        auto answer = client.answer();
        EXPECT_EQ(answer.result_int(), c.Status);
        if (c.Status == 400) {
            EXPECT_EQ(answer.body(), "400 Bad Request: header limit exceeded\n");
            EXPECT_TRUE(client.closed());
        }
    }
}

struct HeldUpload {
    const char* Name;
    std::string Trailers;  // the trailer section after the last chunk, without its blank line
    int Status;
};

// Uploads whose answers the printer takes its time over: each connection holds about a head's
// worth of memory while it waits, whatever its trailers. A browser sends none; any program may.
TEST(RequestLimits, HeldUploadsHoldAHeadsWorthWhateverTheirTrailers) {
    support::FakePrinter printer(pki().DirectLeaf);
    printer.script("/file", support::Answer(200, "stored", {}, 2s));
    server::Server config;
    config.Printer = printer.endpoint(pki().Root.Certificate);
    auto bridge = support::startBridge(config);
    const std::vector<HeldUpload> cases = {
        {"no trailers", "", 200},
        {"one trailer field", "X-Checksum: 5d41402abc4b2a76\r\n", 200},
        {"empty fields within 8 KiB", repeated("a:\r\n", 2000), 200},
        {"empty fields past 8 KiB", repeated("a:\r\n", 2100), 500},
        {"17,000 empty fields", repeated("a:\r\n", 17000), 500},
    };
    const int held = Sanitized ? 20 : 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto before = printer.requests().size();
        support::resetPeak();
        long peakBefore = support::peakResidentKiB();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < held; ++i) {
            clients.push_back(std::make_unique<Client>(bridge.Port));
            asio::write(clients.back()->socket,
                        asio::buffer("POST /file HTTP/1.1\r\nHost: localhost\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
                                     c.Trailers + "\r\n"));
        }
        for (auto& client : clients) {
            auto answer = client->answer();
            EXPECT_EQ(answer.result_int(), c.Status) << answer.body();
            if (c.Status == 500) {
                EXPECT_EQ(answer.body(), "reading the request body: its trailers pass 8 KiB");
            }
        }
        long growthKiB = support::peakResidentKiB() - peakBefore;
        std::cout << "[ measured ] " << c.Name << ": " << held << " held uploads, peak RSS +"
                  << growthKiB << " KiB\n";
        if (!Sanitized) {
            EXPECT_LT(growthKiB, held * 256) << growthKiB << " KiB";
        }
        if (c.Status == 200) {
            ASSERT_EQ(printer.requests().size(), before + held);
            EXPECT_EQ(printer.requests().back().Body, "hello");
        }
    }
}

// A connection that sends nothing, or its head too slowly, or stays idle after an answer, is
// closed, and gives its thread back.
TEST(RequestLimits, ASilentOrSlowHeadAndAnIdleConnectionAreClosed) {
    server::Server config;
    config.Printer = support::noPrinter();
    config.Interfaces = [] { return networking::InterfaceAddresses{}; };
    config.HeadWithin = 1s;
    config.IdleWithin = 2s;
    auto bridge = support::startBridge(config);

    struct Case {
        const char* Name;
        std::function<void(Client&)> Act;
        double AtLeast, AtMost;  // seconds until the bridge closed it
    };
    const std::vector<Case> cases = {
        {"nothing sent", [](Client&) {}, 0.9, 3},
        {"a head trickling in",
         [](Client& client) {
             for (char byte : std::string("GET /client-state HTTP/1.1\r\nHost: x\r\n")) {
                 boost::beast::error_code ec;
                 asio::write(client.socket, asio::buffer(&byte, 1), ec);
                 if (ec) return;
                 std::this_thread::sleep_for(100ms);
             }
         },
         0.9, 3},
        {"idle after an answer",
         [](Client& client) {
             asio::write(client.socket,
                         asio::buffer(std::string("OPTIONS /state HTTP/1.1\r\nHost: x\r\n\r\n")));
             EXPECT_EQ(client.answer().result_int(), 200);
         },
         1.9, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Client client(bridge.Port);
        auto start = std::chrono::steady_clock::now();
        c.Act(client);
        EXPECT_TRUE(client.closed());
        EXPECT_GE(secondsSince(start), c.AtLeast);
        EXPECT_LE(secondsSince(start), c.AtMost);
    }
    // A kept-alive connection whose next request comes in time is served as before.
    Client client(bridge.Port);
    for (int i = 0; i < 3; ++i) {
        asio::write(client.socket,
                    asio::buffer(std::string("OPTIONS /state HTTP/1.1\r\nHost: x\r\n\r\n")));
        EXPECT_EQ(client.answer().result_int(), 200);
        std::this_thread::sleep_for(1500ms);
    }
}

// A browser that reads none of its answers holds its thread only until the send's deadline:
// the next connection, which has waited for a thread, is served then.
TEST(RequestLimits, ABrowserThatReadsNothingLosesItsConnection) {
    server::Server config;
    config.Printer = support::noPrinter();
    config.Interfaces = [] { return networking::InterfaceAddresses{}; };
    config.MaxThreads = 1;
    config.SendWithin = 1s;
    auto bridge = support::startBridge(config);
    Client deaf(bridge.Port);
    auto sent = std::async(std::launch::async, [&] {
        // Far more answers than the sockets' buffers hold, asked for and never read.
        std::string requests;
        for (int i = 0; i < 1000; ++i) requests += "GET /client-state HTTP/1.1\r\nHost: x\r\n\r\n";
        boost::beast::error_code ec;
        for (int i = 0; i < 200 && !ec; ++i) asio::write(deaf.socket, asio::buffer(requests), ec);
        return ec;
    });
    std::this_thread::sleep_for(500ms);
    auto start = std::chrono::steady_clock::now();
    Client next(bridge.Port);
    asio::write(next.socket,
                asio::buffer(std::string("OPTIONS /state HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_EQ(next.answer().result_int(), 200);
    EXPECT_LT(secondsSince(start), 10);
    EXPECT_TRUE(sent.get()) << "the bridge read every request";
    EXPECT_TRUE(deaf.closed());
}

}  // namespace
