#include "printer.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "networking/connection.h"
#include "networking/gzip.h"
#include "networking/trust.h"

namespace printer {
namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using networking::Clock;
using namespace std::chrono_literals;

constexpr const char* UserAgent = "korrin-client/1.0.17";
// A streamed answer waits for the browser in a queue of at most about this size.
constexpr std::size_t QueueLimit = 1 << 20;
// How much of the browser's body one chunk to the printer carries at most: few, large pieces.
constexpr std::size_t UploadPiece = 512 << 10;
constexpr std::size_t AnswerPiece = 256 << 10;
constexpr auto WaitForBrowser = 100ms;

struct Call {
    const char* Method;
    const char* Path;
    std::chrono::seconds Timeout;
    const char* StatusError;
    IncomingRequest* Incoming;  // the POST calls' body and content type
    Browser* Waiting;           // who waits for the answer and takes it as it arrives, if large
};

PrinterReply failure(std::string error) { return {"", 0, std::move(error)}; }

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only what the printer needs: a POST call carries the browser's content type, empty when
// there was none, and a body that is sent as it arrives, chunked.
std::string requestHead(const std::string& method, const urls::url& url, const std::string& referer,
                        IncomingRequest* incoming, bool withBody) {
    auto target = url.encoded_target();
    std::string head =
        method + " " + (target.empty() ? "/" : std::string(target)) + " HTTP/1.1\r\n";
    head.append("Host: ").append(url.encoded_host_and_port()).append("\r\n");
    head.append("User-Agent: ").append(UserAgent).append("\r\n");
    head.append("Accept-Encoding: gzip\r\n");
    if (!referer.empty()) head.append("Referer: ").append(referer).append("\r\n");
    // The content type stays on a redirect's follow-up, whatever its method.
    if (incoming) head.append("Content-Type: ").append(incoming->ContentType()).append("\r\n");
    if (method == "POST") {
        head.append(withBody ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 0\r\n");
    }
    return head.append("\r\n");
}

// Sends head and then the browser's body as it arrives, in chunks.
std::string sendWithBody(networking::Connection& connection, std::string head,
                         IncomingRequest& incoming, Deadline deadline) {
    // Each piece is read in after room for its size line and followed by its end, so that
    // a chunk goes out in one write, as it was read.
    constexpr std::size_t Line = 8;
    // Not zeroed: only what a body fills becomes resident, a few bytes for most commands.
    auto buffer = std::make_unique_for_overwrite<char[]>(Line + UploadPiece + 2);
    char* piece = buffer.get();
    for (;;) {
        auto read = incoming.ReadBody(piece + Line, UploadPiece, deadline);
        if (!read.Error.empty()) return read.Error;
        if (read.Count == 0) return connection.Write(head.append("0\r\n\r\n"));
        char size[Line];
        auto end = std::to_chars(size, size + Line - 2, read.Count, 16).ptr;
        std::memcpy(end, "\r\n", 2);
        auto length = static_cast<std::size_t>(end + 2 - size);
        char* start = piece + Line - length;
        std::memcpy(start, size, length);
        std::memcpy(piece + Line + read.Count, "\r\n", 2);
        std::string_view chunk(start, length + read.Count + 2);
        auto failed = head.empty() ? connection.Write(chunk) : connection.Write(head.append(chunk));
        if (!failed.empty()) return failed;
        head.clear();
    }
}

// Where a 200 answer's body goes: held up to the limit; beyond it streamed to the browser,
// held part first, or, with no browser, refused.
class AnswerBody {
  public:
    AnswerBody(networking::Connection& connection, Browser* browser)
        : connection_(connection), browser_(browser) {}

    // The clock is read for every piece: a small input can inflate without end.
    std::string Take(std::string_view piece) {
        if (auto ended = connection_.Check(); !ended.empty()) return ended;
        if (streaming_) {
            browser_->Queue(std::string(piece));
            return send(QueueLimit);
        }
        if (held_.size() + piece.size() <= HeldAnswerLimit) {
            held_.append(piece);
            return {};
        }
        if (!browser_) {
            return "the printer's answer is larger than " + std::to_string(HeldAnswerLimit >> 20) +
                   " MiB";
        }
        streaming_ = true;
        held_.append(piece);
        browser_->Queue(std::exchange(held_, {}));
        return send(QueueLimit);
    }

    PrinterReply Finish() {
        if (!streaming_) return {std::move(held_), 200, ""};
        browser_->End();
        if (auto failed = send(1); !failed.empty()) return failure(failed);
        return {"", 200, ""};
    }

  private:
    // Passes the queue on as fast as the browser takes it, until less than below is left.
    std::string send(std::size_t below) {
        for (;;) {
            if (auto failed = browser_->Send(); !failed.empty()) {
                return "the browser went away: " + failed;
            }
            if (browser_->Queued() < below) return {};
            if (auto ended = connection_.Check(); !ended.empty()) return ended;
            browser_->WaitToSend(Clock::now() + WaitForBrowser);
        }
    }

    networking::Connection& connection_;
    Browser* browser_;
    std::string held_;
    bool streaming_ = false;
};

// Reads the body of the answer whose header parser holds, decoded, into body.
std::string readBody(networking::Connection& connection, networking::AnswerParser& parser,
                     AnswerBody& body) {
    auto take = [&body](std::string_view piece) { return body.Take(piece); };
    std::string_view encoding = parser.get()[http::field::content_encoding];
    std::optional<networking::Gunzip> gunzip;
    if (boost::beast::iequals(encoding, "gzip") || boost::beast::iequals(encoding, "x-gzip")) {
        gunzip.emplace();
    } else if (!encoding.empty() && !boost::beast::iequals(encoding, "identity")) {
        return "the printer's answer is in an encoding the bridge cannot read: " +
               std::string(encoding);
    }
    auto piece = std::make_unique_for_overwrite<char[]>(AnswerPiece);
    bool empty = true;
    while (!parser.is_done()) {
        parser.get().body().data = piece.get();
        parser.get().body().size = AnswerPiece;
        if (auto failed = connection.ReadSome(parser); !failed.empty()) return failed;
        std::string_view got(piece.get(), AnswerPiece - parser.get().body().size);
        if (got.empty()) continue;
        empty = false;
        auto failed = gunzip ? gunzip->Feed(got, take) : take(got);
        if (!failed.empty()) return failed;
    }
    // An empty body has nothing to decode, whatever its label.
    if (gunzip && !empty && !gunzip->Finished()) return "the printer's gzip answer ends early";
    return {};
}

std::string timeoutText(std::chrono::seconds limit) {
    return "timed out after " + std::to_string(limit.count()) + " s";
}

PrinterReply perform(const Endpoint& printer, const Adapter& adapterAddress, const Call& call) {
    auto deadline = Clock::now() + call.Timeout;
    auto trust = networking::TrustedContext(printer.TrustAnchorFile, *printer.Trust);
    if (!trust.Context) return failure(trust.Error);

    std::string method = call.Method;
    bool withBody = call.Incoming && call.Incoming->HasBody();
    urls::url url("https://x/");
    url.set_host_address(printer.Host);
    url.set_port_number(static_cast<std::uint16_t>(printer.Port));
    url.set_encoded_path(call.Path);
    std::string referer;

    for (int redirects = 0;;) {
        networking::Connection connection(deadline, timeoutText(call.Timeout));
        if (Browser* browser = call.Waiting) {
            connection.Watch(
                [browser] { return browser->Gone() ? "the browser went away" : std::string(); });
        }
        bool https = url.scheme_id() == urls::scheme::https;
        auto port = url.has_port() ? url.port_number() : https ? 443 : 80;
        auto failed = connection.Open(url.host_address(), port, adapterAddress,
                                      https ? trust.Context->native_handle() : nullptr);
        if (!failed.empty()) return failure(failed);
        auto head = requestHead(method, url, referer, call.Incoming, withBody);
        failed = method == "POST" && withBody
                     ? sendWithBody(connection, std::move(head), *call.Incoming, deadline)
                     : connection.Write(head);
        if (!failed.empty()) return failure(failed);

        std::optional<networking::AnswerParser> parser;
        if (failed = connection.ReadHeader(parser); !failed.empty()) return failure(failed);
        unsigned status = parser->get().result_int();
        if (status == 200) {
            AnswerBody body(connection, call.Waiting);
            if (failed = readBody(connection, *parser, body); !failed.empty()) {
                return failure(failed);
            }
            return body.Finish();
        }

        // Another final answer: its body is not read.
        std::string_view location = parser->get()[http::field::location];
        bool repeatsMethod = status == 307 || status == 308;
        // A streamed body cannot be sent a second time: that answer is the final one.
        if (!isRedirect(status) || location.empty() || (repeatsMethod && withBody)) {
            return failure(call.StatusError);
        }
        if (++redirects >= 10) return failure("stopped after 10 redirects");
        auto reference = urls::parse_uri_reference(location);
        urls::url next;
        if (!reference || !urls::resolve(url, *reference, next) ||
            (next.scheme_id() != urls::scheme::https && next.scheme_id() != urls::scheme::http) ||
            !next.has_authority() || next.host_address().empty()) {
            return failure("cannot follow the redirect to \"" + std::string(location) + "\"");
        }
        next.remove_fragment();
        // None from HTTPS to plain HTTP.
        referer = https && next.scheme_id() == urls::scheme::http ? "" : std::string(url.buffer());
        if (!repeatsMethod) {
            method = "GET";
            withBody = false;
        }
        url = std::move(next);
    }
}

}  // namespace

PrinterReply GetState(const Endpoint& printer, const Adapter& adapterAddress) {
    // Not tied to the browser: the window shows the outcome even when the browser has left.
    // The serial number needs the whole body, so an answer too large to hold fails.
    return perform(printer, adapterAddress,
                   {"GET", "/state", 4s, "failed to get printer state", nullptr, nullptr});
}

PrinterReply SendCommands(const Endpoint& printer, const Adapter& adapterAddress,
                          IncomingRequest& request, Browser* browser) {
    return perform(printer, adapterAddress,
                   {"POST", "/commands", 60s, "failed to get printer response", &request, browser});
}

PrinterReply SendFile(const Endpoint& printer, const Adapter& adapterAddress,
                      IncomingRequest& request, Browser* browser) {
    return perform(printer, adapterAddress,
                   {"POST", "/file", 60s, "failed to get printer response", &request, browser});
}

PrinterReply GetLogs(const Endpoint& printer, const Adapter& adapterAddress,
                     IncomingRequest& request, Browser* browser) {
    return perform(
        printer, adapterAddress,
        {"POST", "/logs/read", 60s, "failed to get printer response", &request, browser});
}

}  // namespace printer
