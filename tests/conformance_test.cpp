// What the printer calls make of answers written byte for byte: whatever a standard HTTP
// client reads is read, and what is ambiguous or cut short is refused, never passed on as whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_printer/fake_printer.h"
#include "printer/printer.h"

namespace {

using support::Answer;
using support::FakePrinter;
using support::gzip;
using support::pki;

struct Case {
    const char* Name;
    std::vector<std::string> Raw;  // the printer's bytes after the handshake, then a TCP close
    std::string Body;              // what the call returns, when it succeeds
    std::string Error;             // otherwise, a part of its error text
    bool CloseNotify = false;
    bool KeyUpdates = false;
};

const std::string Ok = "HTTP/1.1 200 OK\r\n";
const std::string Json = R"({"state":{"serialNumber":"S-1"}})";
const std::string Zipped = gzip(std::string(5000, 'z') + Json);

std::string length(std::size_t size) { return "Content-Length: " + std::to_string(size) + "\r\n"; }
std::string cookie(std::size_t size) { return "Set-Cookie: a=" + std::string(size, 'c') + "\r\n"; }

TEST(PrinterAnswers, ReadAsAStandardClientReadsThem) {
    const std::string unzipped = std::string(5000, 'z') + Json;
    const std::vector<Case> cases = {
        // The head.
        {"16 KiB of headers", {Ok + cookie(16 << 10) + length(4) + "\r\nbody"}, "body", ""},
        {"64 KiB of headers", {Ok + cookie(64 << 10) + length(4) + "\r\nbody"}, "body", ""},
        {"headers over 100 KiB",
         {Ok + cookie(101 << 10) + length(4) + "\r\nbody"},
         "",
         "its head is larger than 100 KiB"},
        {"a head that never ends", {Ok + cookie(200 << 10)}, "", "its head is larger than 100 KiB"},
        {"no reason phrase, no space", {"HTTP/1.1 200\r\n" + length(2) + "\r\nok"}, "ok", ""},
        {"no reason phrase after the space",
         {"HTTP/1.1 200 \r\n" + length(2) + "\r\nok"},
         "ok",
         ""},
        {"bare LF line ends",
         {"HTTP/1.1 200 OK\n" + std::string("Content-Length: 2\n\nok")},
         "ok",
         ""},
        {"LF and CR LF mixed", {"HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok"}, "ok", ""},
        {"the head split in pieces",
         {"HTTP/1.1 2", "00 OK\r\nContent-Le", "ngth: 2\r\n\r", "\nok"},
         "ok",
         ""},
        {"interim answers skipped",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + Ok +
          length(2) + "\r\nok"},
         "ok",
         ""},
        {"a head cut short",
         {"HTTP/1.1 200 OK\r\nContent-Le"},
         "",
         "closed the connection before the answer was whole"},
        {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n"}, "", "reading the printer's answer"},
        // Bodies that end with the connection.
        {"HTTP/1.0 without a length, closed without close_notify",
         {"HTTP/1.0 200 OK\r\n\r\n", Json},
         Json,
         ""},
        {"Connection: close without a length, closed without close_notify",
         {Ok + "Connection: close\r\n\r\n" + Json},
         Json,
         ""},
        {"without a length, closed with close_notify", {Ok + "\r\n" + Json}, Json, "", true},
        {"without a length and empty", {Ok + "\r\n"}, "", ""},
        {"gzip without a length", {Ok + "Content-Encoding: gzip\r\n\r\n", Zipped}, unzipped, ""},
        // Lengths and chunks.
        {"longer than its length: cut at the length",
         {Ok + length(2) + "\r\nokAND MORE"},
         "ok",
         ""},
        {"shorter than its length",
         {Ok + length(10) + "\r\nok"},
         "",
         "closed the connection before the answer was whole"},
        {"shorter than its length, with close_notify",
         {Ok + length(10) + "\r\nok"},
         "",
         "closed the connection before the answer was whole",
         true},
        {"chunk extensions and trailers",
         {Ok + "Transfer-Encoding: chunked\r\n\r\n2;name=value\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n"},
         "ok",
         ""},
        {"one-byte chunks",
         {Ok + "Transfer-Encoding: chunked\r\n\r\n1\r\no\r\n", "1\r\nk\r\n", "0\r\n\r\n"},
         "ok",
         ""},
        {"chunked without its last chunk",
         {Ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n"},
         "",
         "closed the connection before the answer was whole"},
        {"a length and chunks",
         {Ok + length(2) + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
         "",
         "reading the printer's answer"},
        {"two different lengths",
         {Ok + length(2) + length(3) + "\r\nok!"},
         "",
         "reading the printer's answer"},
        // gzip.
        {"GZIP in capitals",
         {Ok + "Content-Encoding: GZIP\r\n" + length(Zipped.size()) + "\r\n" + Zipped},
         unzipped,
         ""},
        {"gzip, chunked",
         {Ok + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
          [] {
              char size[16];
              std::snprintf(size, sizeof size, "%zx\r\n", Zipped.size());
              return size + Zipped + "\r\n0\r\n\r\n";
          }()},
         unzipped,
         ""},
        {"gzip with an empty body",
         {Ok + "Content-Encoding: gzip\r\n" + length(0) + "\r\n"},
         "",
         ""},
        {"gzip cut short",
         {Ok + "Content-Encoding: gzip\r\n" + length(20) + "\r\n" + Zipped.substr(0, 20)},
         "",
         "the printer's gzip answer ends early"},
        {"gzip corrupted",
         {Ok + "Content-Encoding: gzip\r\n" + length(Zipped.size()) + "\r\n" +
          Zipped.substr(0, 10) + std::string(Zipped.size() - 10, 'x')},
         "",
         "gzip"},
        {"an encoding the bridge cannot read",
         {Ok + "Content-Encoding: br\r\n" + length(2) + "\r\nok"},
         "",
         "an encoding the bridge cannot read: br"},
        // TLS under the answer.
        {"a TLS 1.3 key update mid-body",
         {Ok + length(4) + "\r\nbo", "dy"},
         "body",
         "",
         false,
         true},
        // Only a final 200 succeeds.
        {"a 500",
         {"HTTP/1.1 500 Internal Server Error\r\n" + length(2) + "\r\nno"},
         "",
         "failed to get printer state"},
    };
    FakePrinter printer(pki().DirectLeaf);
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Answer answer;
        answer.Raw = c.Raw;
        answer.CloseNotify = c.CloseNotify;
        answer.KeyUpdates = c.KeyUpdates;
        printer.script("/state", answer);
        auto reply = printer::GetState(endpoint, std::nullopt);
        if (c.Error.empty()) {
            EXPECT_TRUE(reply) << reply.Error;
            EXPECT_EQ(reply.StatusCode, 200);
            EXPECT_EQ(reply.Body, c.Body);
        } else {
            EXPECT_FALSE(reply);
            EXPECT_NE(reply.Error.find(c.Error), std::string::npos) << reply.Error;
            EXPECT_EQ(reply.Body, "");
        }
    }
}

TEST(PrinterAnswers, ARedirectsOwnBodyIsNeverRead) {
    FakePrinter printer(pki().DirectLeaf);
    Answer moved;
    // A body that is promised and never comes: reading it would fail the call.
    moved.Raw = {"HTTP/1.1 302 Found\nLocation: /final\n" + length(1 << 20) + "\npart"};
    printer.script("/state", moved);
    printer.script("/final", {200, "landed"});
    auto reply = printer::GetState(printer.endpoint(pki().Root.Certificate), std::nullopt);
    ASSERT_TRUE(reply) << reply.Error;
    EXPECT_EQ(reply.Body, "landed");
}

}  // namespace
