#include "printer.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>

#include "networking/connection.h"
#include "networking/gzip.h"
#include "networking/http_head.h"
#include "networking/trust.h"
#include "version.h"

namespace printer {
namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using networking::Clock;
using namespace std::chrono_literals;

// How much of the browser's body one chunk to the printer carries at most: few, large pieces.
constexpr std::size_t UploadPiece = 512 << 10;
constexpr std::size_t AnswerPiece = 256 << 10;

struct Call {
    http::verb Method;
    const char* Path;
    std::chrono::seconds Timeout;
    const char* StatusError;
    IncomingRequest* Incoming;  // the POST calls' body and content type
    AnswerSink* Sink;           // where the answer goes, if not held
    CallObserver* Observer = nullptr;
};

PrinterReply failure(std::string error) { return {"", 0, std::move(error), {}}; }

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only what the printer needs: a POST call carries the browser's content type, empty when
// there was none, and a body that is sent as it arrives, chunked.
std::string requestHead(http::verb method, const urls::url& url, const std::string& referer,
                        IncomingRequest* incoming, bool withBody) {
    auto target = url.encoded_target();
    http::request_header<> head;
    head.method(method);
    head.target(target.empty() ? "/" : std::string(target));
    head.set(http::field::host, url.encoded_host_and_port());
    head.set(http::field::user_agent, korrin::UserAgent);
    head.set(http::field::accept_encoding, "gzip");
    // No connection is kept for a next request (RFC 9112 9.6): the printer closes its side
    // after its answer instead of waiting for the bridge to close.
    head.set(http::field::connection, "close");
    if (!referer.empty()) head.set(http::field::referer, referer);
    // The content type stays on a redirect's follow-up, whatever its method.
    if (incoming) head.set(http::field::content_type, incoming->contentType());
    if (method == http::verb::post) {
        head.set(withBody ? http::field::transfer_encoding : http::field::content_length,
                 withBody ? "chunked" : "0");
    }
    return networking::head(head);
}

// Sends head and then the browser's body as it arrives, in chunks.
std::string sendWithBody(networking::Connection& connection, std::string head,
                         IncomingRequest& incoming) {
    // Each piece is read in after room for its size line and followed by its end, so that
    // a chunk goes out in one write, as it was read.
    constexpr std::size_t Line = 8;
    // Not zeroed: only what a body fills becomes resident, a few bytes for most commands.
    auto buffer = std::make_unique_for_overwrite<char[]>(Line + UploadPiece + 2);
    char* piece = buffer.get() + Line;
    for (;;) {
        auto read = incoming.readBody(piece, UploadPiece, connection.limits());
        if (!read.Error.empty()) return read.Error;
        if (read.Count == 0) return connection.write(head.append(networking::LastChunk));
        auto line = networking::chunkLine(read.Count);
        char* start = piece - line.size();
        std::memcpy(start, line.data(), line.size());
        std::memcpy(piece + read.Count, "\r\n", 2);
        std::string_view chunk(start, line.size() + read.Count + 2);
        auto failed = head.empty() ? connection.write(chunk) : connection.write(head.append(chunk));
        if (!failed.empty()) return failed;
        head.clear();
    }
}

// Reads the body of the answer whose header parser holds, decoded, into the sink.
std::string readBody(networking::Connection& connection, networking::AnswerParser& parser,
                     AnswerSink& sink) {
    // The limit is asked for every piece: a small input can inflate without end.
    auto take = [&](std::string_view piece) {
        auto ended = connection.limits().check();
        return ended.empty() ? sink.take(piece, connection.limits()) : ended;
    };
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
        if (auto failed = connection.readSome(parser); !failed.empty()) return failed;
        std::string_view got(piece.get(), AnswerPiece - parser.get().body().size);
        if (got.empty()) continue;
        empty = false;
        auto failed = gunzip ? gunzip->feed(got, take) : take(got);
        if (!failed.empty()) return failed;
    }
    // An empty body has nothing to decode, whatever its label.
    if (gunzip && !empty && !gunzip->finished()) return "the printer's gzip answer ends early";
    return {};
}

std::string timeoutText(std::chrono::seconds limit) {
    return "timed out after " + std::to_string(limit.count()) + " s";
}

PrinterReply perform(const Endpoint& printer, const Adapter& adapterAddress, const Call& call) {
    networking::Limit limit{Clock::now() + call.Timeout, timeoutText(call.Timeout), nullptr};
    if (IncomingRequest* browser = call.Incoming) {
        limit.Stop = [browser] { return browser->gone() ? "the browser went away" : ""; };
    }
    auto trust = networking::trustedContext(printer.TrustAnchorFile, *printer.Trust);
    if (call.Observer) call.Observer->anchored(trust);
    if (!trust.Context) return failure(trust.Error);

    auto method = call.Method;
    // Whether this request carries the browser's body: decided here, and given up only where a
    // redirect turns it into a GET.
    bool withBody = call.Incoming && call.Incoming->hasBody();
    urls::url url("https://x/");
    url.set_host_address(printer.Host);
    url.set_port_number(static_cast<std::uint16_t>(printer.Port));
    url.set_encoded_path(call.Path);
    std::string referer;

    for (int redirects = 0;;) {
        networking::Connection connection(limit);
        bool https = url.scheme_id() == urls::scheme::https;
        auto port = url.has_port() ? url.port_number() : https ? 443 : 80;
        auto address = url.host_address() + ":" + std::to_string(port);
        auto offered =
            https ? networking::takeSession(trust.Context.get(), address, printer.SessionLifetime,
                                            printer.DeclinedSessionPause)
                  : networking::SessionOffer{};
        auto* observer = redirects == 0 ? call.Observer : nullptr;
        auto handshakeAt = std::time(nullptr);
        auto failed =
            connection.open(url.host_address(), port, adapterAddress,
                            https ? trust.Context.get() : nullptr, offered.Ticket.get(), observer);
        if (!failed.empty()) return failure(failed);
        auto head = requestHead(method, url, referer, call.Incoming, withBody);
        failed = withBody ? sendWithBody(connection, std::move(head), *call.Incoming)
                          : connection.write(head);
        if (!failed.empty()) return failure(failed);

        std::optional<networking::AnswerParser> parser;
        if (failed = connection.readHeader(parser); !failed.empty()) return failure(failed);
        unsigned status = parser->get().result_int();
        if (observer) observer->answered(status);
        if (status == 200) {
            HeldAnswer answer(call.Sink);
            failed = readBody(connection, *parser, answer);
            if (!failed.empty()) return failure(failed);
            // Only a call that went through whole leaves a session for the next one.
            if (https) networking::keepSession(connection.tls(), offered, address, handshakeAt);
            return {answer.takeBody(), 200, "", connection.spend()};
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
            method = http::verb::get;
            withBody = false;
        }
        url = std::move(next);
    }
}

}  // namespace

std::string HeldAnswer::take(std::string_view piece, const networking::Limit& limit) {
    if (!streamed_ && body_.size() + piece.size() <= HeldAnswerLimit) {
        body_.append(piece);
        return {};
    }
    if (!overflow_) {
        return "the printer's answer is larger than " + std::to_string(HeldAnswerLimit >> 20) +
               " MiB";
    }
    if (!streamed_) {
        streamed_ = true;
        std::string held;
        held.swap(body_);  // its memory goes once it is passed on
        if (auto failed = overflow_->take(held, limit); !failed.empty()) return failed;
    }
    return overflow_->take(piece, limit);
}

PrinterReply GetState(const Endpoint& printer, const Adapter& adapterAddress,
                      CallObserver* observer) {
    // Not tied to the browser: the window shows the outcome even when the browser has left.
    // The serial number needs the whole body, so an answer too large to hold fails.
    return perform(printer, adapterAddress,
                   {http::verb::get, "/state", StateLimit, "failed to get printer state", nullptr,
                    nullptr, observer});
}

PrinterReply SendCommands(const Endpoint& printer, const Adapter& adapterAddress,
                          IncomingRequest& request, AnswerSink* sink) {
    return perform(
        printer, adapterAddress,
        {http::verb::post, "/commands", 60s, "failed to get printer response", &request, sink});
}

PrinterReply SendFile(const Endpoint& printer, const Adapter& adapterAddress,
                      IncomingRequest& request, AnswerSink* sink) {
    return perform(
        printer, adapterAddress,
        {http::verb::post, "/file", 60s, "failed to get printer response", &request, sink});
}

PrinterReply GetLogs(const Endpoint& printer, const Adapter& adapterAddress,
                     IncomingRequest& request, AnswerSink* sink) {
    return perform(
        printer, adapterAddress,
        {http::verb::post, "/logs/read", 60s, "failed to get printer response", &request, sink});
}

}  // namespace printer
