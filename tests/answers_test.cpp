// Printer answers of any size, and browsers that go away while a call is in flight: the
// bridge's memory stays bounded and the printer connection ends with the browser's.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <thread>

#include "fake_printer/fake_printer.h"
#include "server/writer.h"
#include "support/bridge.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using support::Answer;
using support::FakePrinter;
using support::pki;
using support::Rig;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using support::Sanitized;

Answer huge(std::uint64_t size) {
    Answer answer;
    answer.Huge = size;
    return answer;
}

Answer inflating(std::uint64_t size) {
    Answer answer;
    answer.Inflating = size;
    return answer;
}

// An answer as the browser saw it, checked byte by byte as it arrived and never held.
struct Seen {
    int Status = 0;
    bool Chunked = false;
    std::uint64_t Size = 0;
    std::uint64_t FirstWrong = ~0ull;  // offset of the first unexpected byte
    std::string Error;                 // empty when the answer arrived complete
    std::string AllowOrigin;
};

// Reads an answer from the socket in pieces.
Seen readAnswer(tcp::socket& socket, const std::function<char(std::uint64_t)>& expected) {
    Seen seen;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
        seen.Error = ec.message();
        return seen;
    }
    seen.Status = parser.get().result_int();
    seen.Chunked = parser.chunked();
    seen.AllowOrigin = parser.get()["Access-Control-Allow-Origin"];
    std::vector<char> piece(1 << 16);
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        std::size_t got = piece.size() - parser.get().body().size;
        for (std::size_t i = 0; i < got && seen.FirstWrong == ~0ull; ++i) {
            if (piece[i] != expected(seen.Size + i)) seen.FirstWrong = seen.Size + i;
        }
        seen.Size += got;
        if (ec) {
            seen.Error = ec.message();
            break;
        }
    }
    return seen;
}

// Asks the bridge for route with a small body and reads the answer.
Seen post(std::uint16_t port, const std::string& route,
          const std::function<char(std::uint64_t)>& expected,
          const std::string& version = "HTTP/1.1") {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), port});
    std::string raw =
        "POST " + route + " " + version + "\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    asio::write(socket, asio::buffer(raw));
    return readAnswer(socket, expected);
}

char zero(std::uint64_t) { return 0; }

struct SizeCase {
    const char* Name;
    Answer Script;
    std::uint64_t Size;
    std::function<char(std::uint64_t)> Expected;
    bool Streamed;
};

TEST(LargeAnswers, PostAnswersArriveWholeWithBoundedMemory) {
    constexpr std::uint64_t big = (Sanitized ? 32ull : 256ull) << 20;
    const std::vector<SizeCase> cases = {
        {"at the limit: held", huge(printer::HeldAnswerLimit), printer::HeldAnswerLimit,
         support::patternByte, false},
        {"one byte over: streamed", huge(printer::HeldAnswerLimit + 1),
         printer::HeldAnswerLimit + 1, support::patternByte, true},
        {"large", huge(big), big, support::patternByte, true},
        {"gzip that inflates to a large size", inflating(big), big, zero, true},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        rig.printer.script("/logs/read", c.Script);
        support::resetPeak();
        long before = support::peakResidentKiB();
        auto seen = post(rig.bridge.Port, "/logs/read", c.Expected);
        long growthKiB = support::peakResidentKiB() - before;

        EXPECT_EQ(seen.Error, "");
        EXPECT_EQ(seen.Status, 200);
        EXPECT_EQ(seen.Chunked, c.Streamed);
        EXPECT_EQ(seen.Size, c.Size);
        EXPECT_EQ(seen.FirstWrong, ~0ull);
        // Generous: a held answer plus a few buffers.
        if (!Sanitized) {
            EXPECT_LT(growthKiB, 64 << 10) << growthKiB << " KiB";
        }
    }
}

// HTTP/1.0 has no chunked coding: a streamed answer to such a client ends with the connection.
TEST(LargeAnswers, AStreamedAnswerToAnHttp10ClientEndsWithTheConnection) {
    Rig rig;
    rig.printer.script("/logs/read", huge(printer::HeldAnswerLimit + 1));
    auto seen = post(rig.bridge.Port, "/logs/read", support::patternByte, "HTTP/1.0");
    EXPECT_EQ(seen.Error, "");
    EXPECT_EQ(seen.Status, 200);
    EXPECT_FALSE(seen.Chunked);
    EXPECT_EQ(seen.Size, printer::HeldAnswerLimit + 1);
    EXPECT_EQ(seen.FirstWrong, ~0ull);
}

// Chunked, it lacks its last chunk; close-delimited, for HTTP/1.0, the connection is reset
// rather than ended as a whole answer would be.
TEST(LargeAnswers, AStreamedAnswerThatFailsNeverLooksComplete) {
    Rig rig;
    auto script = huge(64ull << 20);
    script.DropMidBody = true;
    rig.printer.script("/commands", script);
    for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(version);
        support::StderrCapture log;
        auto seen = post(rig.bridge.Port, "/commands", support::patternByte, version);
        std::string text = log.text();

        EXPECT_EQ(seen.Status, 200);
        EXPECT_EQ(seen.Chunked, version == "HTTP/1.1");
        EXPECT_NE(seen.Error, "") << seen.Size;  // the connection ended before the answer did
        EXPECT_LE(seen.Size, 32ull << 20);
        EXPECT_EQ(seen.FirstWrong, ~0ull);
        EXPECT_NE(text.find("ERROR "), std::string::npos) << text;
    }
}

TEST(LargeAnswers, AStateAnswerOverTheLimitFailsTheCall) {
    Rig rig;
    for (const auto& script : {huge(printer::HeldAnswerLimit + 1), inflating(64ull << 20)}) {
        rig.printer.script("/state", script);
        support::resetPeak();
        long before = support::peakResidentKiB();
        support::StderrCapture log;
        auto start = std::chrono::steady_clock::now();
        auto response = support::request(rig.bridge.Port, "GET", "/state");
        auto took = std::chrono::steady_clock::now() - start;
        std::string text = log.text();
        long growthKiB = support::peakResidentKiB() - before;

        EXPECT_EQ(response.result_int(), 500);
        EXPECT_EQ(response.body(), "");
        EXPECT_EQ(rig.bridge.Adapter->calls().back().first, "CONNECTION_FAILED");
        EXPECT_NE(text.find("ERROR the printer's answer is larger than 8 MiB"), std::string::npos)
            << text;
        EXPECT_LT(took, 4s);  // the state call's limit holds, decoding included
        if (!Sanitized) {
            EXPECT_LT(growthKiB, 64 << 10) << growthKiB << " KiB";
        }
    }
}

struct HangUpCase {
    const char* Name;
    Answer Script;
    std::size_t ReadFirst;  // bytes of the answer the browser reads before it leaves
    bool Reset;             // RST instead of FIN
};

TEST(HangUps, TheBrowserLeavingEndsThePrinterCall) {
    Answer slow(200, "late", {}, 30s);
    Answer endless;
    endless.Endless = true;
    const std::vector<HangUpCase> cases = {
        {"waiting for the answer, FIN", slow, 0, false},
        {"waiting for the answer, RST", slow, 0, true},
        {"while the answer streams, FIN", endless, 1 << 20, false},
        {"while the answer streams, RST", endless, 1 << 20, true},
    };
    Rig rig;
    int closes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        rig.printer.script("/commands", c.Script);
        support::StderrCapture log;
        {
            asio::io_context context;
            tcp::socket browser(context);
            browser.connect({asio::ip::address_v4::loopback(), rig.bridge.Port});
            std::string raw = "POST /commands HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
            asio::write(browser, asio::buffer(raw));
            if (c.ReadFirst) {
                std::vector<char> first(c.ReadFirst);
                asio::read(browser, asio::buffer(first));
            } else {
                // The call has reached the printer.
                for (int i = 0; i < 500 && rig.printer.openConnections() == 0; ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                std::this_thread::sleep_for(100ms);
            }
            if (c.Reset) browser.set_option(asio::socket_base::linger(true, 0));
        }  // closed
        EXPECT_TRUE(rig.printer.waitForEarlyCloses(++closes, 1s));
        std::this_thread::sleep_for(100ms);  // the line follows the close
        std::string text = log.text();
        EXPECT_NE(text.find("ERROR the browser went away"), std::string::npos) << text;
    }
}

// A browser's connection and the bridge's end of it, with a request read, for the answer sink
// on its own: no server, no printer.
struct Browser {
    asio::io_context context;
    tcp::socket socket{context}, bridge{context};
    boost::beast::flat_buffer buffer;
    server::Parser parser;
    std::optional<server::Request> request;
    server::Response head{http::status::ok, 11};

    Browser() {
        tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
        socket.connect(acceptor.local_endpoint());
        acceptor.accept(bridge);
        asio::write(socket,
                    asio::buffer(std::string_view(
                        "POST /logs/read HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
        http::read_header(bridge, buffer, parser);
        bridge.non_blocking(true);
        request.emplace(bridge, buffer, parser);
        head.set("Access-Control-Allow-Origin", "https://app.example");
    }
};

// Gives the sink size bytes of the pattern in pieces; the first error it returns, if any.
std::string feed(printer::AnswerSink& answer, std::uint64_t size, const networking::Limit& limit) {
    constexpr std::uint64_t Piece = 256 << 10;
    std::string piece;
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
        piece.resize(std::min(Piece, size - at));
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = support::patternByte(at + i);
        if (auto failed = answer.take(piece, limit); !failed.empty()) return failed;
    }
    return {};
}

// Where the hold-or-stream switch is decided: the held answer, streaming to the browser's sink.
TEST(AnswerSink, HeldUpToTheLimitThenStreamedWithTheHeldPartFirst) {
    struct Case {
        const char* Name;
        std::uint64_t Size;
        bool Streamed;
    };
    const std::uint64_t limit = printer::HeldAnswerLimit;
    for (const auto& c : std::vector<Case>{{"at the limit", limit, false},
                                           {"one byte over", limit + 1, true},
                                           {"many pieces past it", 3 * limit + 5, true}}) {
        SCOPED_TRACE(c.Name);
        Browser browser;
        server::Stream stream(*browser.request, browser.head);
        printer::HeldAnswer answer(&stream);
        auto seen = std::async(std::launch::async, [&] {
            return c.Streamed ? readAnswer(browser.socket, support::patternByte) : Seen{};
        });
        EXPECT_EQ(feed(answer, c.Size, {std::chrono::steady_clock::now() + 10s, "timed out", {}}),
                  "");
        EXPECT_EQ(answer.streamed(), c.Streamed);
        EXPECT_EQ(stream.begun(), c.Streamed);
        if (!c.Streamed) {
            auto held = answer.takeBody();
            EXPECT_EQ(held.size(), c.Size);
            EXPECT_EQ(held.back(), support::patternByte(c.Size - 1));
            continue;
        }
        EXPECT_EQ(answer.takeBody(), "");
        EXPECT_TRUE(stream.end());  // whole, and the connection carries on
        auto got = seen.get();
        EXPECT_EQ(got.Error, "");
        EXPECT_EQ(got.Status, 200);
        EXPECT_TRUE(got.Chunked);
        EXPECT_EQ(got.AllowOrigin, "https://app.example");
        EXPECT_EQ(got.Size, c.Size);
        EXPECT_EQ(got.FirstWrong, ~0ull);
    }
}

// Without a sink to stream to, as for the state call, one byte over the limit fails the call.
TEST(AnswerSink, WithNowhereToStreamOneByteOverFails) {
    const networking::Limit limit{std::chrono::steady_clock::now() + 10s, "timed out", {}};
    printer::HeldAnswer atLimit(nullptr);
    EXPECT_EQ(feed(atLimit, printer::HeldAnswerLimit, limit), "");
    EXPECT_EQ(atLimit.takeBody().size(), printer::HeldAnswerLimit);
    printer::HeldAnswer over(nullptr);
    EXPECT_EQ(feed(over, printer::HeldAnswerLimit + 1, limit),
              "the printer's answer is larger than 8 MiB");
    EXPECT_FALSE(over.streamed());
}

TEST(AnswerSink, ABrowserThatLeavesOrStopsReadingEndsTheStream) {
    struct Case {
        const char* Name;
        bool Leaves;
        std::string Error;  // how the error starts
    };
    for (const auto& c : std::vector<Case>{{"leaves", true, "the browser went away: "},
                                           {"stops reading", false, "timed out"}}) {
        SCOPED_TRACE(c.Name);
        Browser browser;
        if (c.Leaves) {
            browser.socket.set_option(asio::socket_base::linger(true, 0));
            browser.socket.close();
        }
        server::Stream answer(*browser.request, browser.head);
        auto start = std::chrono::steady_clock::now();
        // More than any socket buffers hold.
        auto failed = feed(answer, 1ull << 30, {start + 1s, "timed out", {}});
        EXPECT_EQ(failed.substr(0, c.Error.size()), c.Error) << failed;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

}  // namespace
