#include "server.h"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "client_state.h"
#include "connections/descriptors.h"
#include "connections/idle.h"
#include "connections/parking.h"
#include "connections/threads.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/support_report.h"
#include "json.h"
#include "logging/logging.h"
#include "request.h"
#include "writer.h"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using connections::IdleConnections;
using connections::Parking;
using diagnostics::CallTimer;
using diagnostics::Diagnostics;

// How long a closing connection still reads what its browser sends, so that the browser reads
// the answer before the close becomes a reset, and how much.
constexpr auto LingerFor = 2s;
constexpr std::size_t LingerLimit = 1 << 20;

// What a producer made: the response to send when it handed its sink nothing (the answer was
// held, or failed first), and, once it handed the sink a piece, whether all of it went through.
struct Produced {
    Response Held;
    bool Whole = false;
};

// An answer made as it is sent: the connection runs Produce with a sink that writes the pieces
// it is handed to the browser, after Head.
struct Producer {
    Response Head;
    std::function<Produced(printer::AnswerSink&)> Produce;
};

// What a route answers: a response held whole, or a producer of one. The connection alone
// writes either.
using Answer = std::variant<Response, Producer>;
using Handler = std::function<Answer(Request&, Response)>;

struct Route {
    std::string Path;
    Handler Handle;
};

// What every connection thread shares; kept alive by the last one using it.
struct Service {
    asio::io_context Context;
    std::vector<Route> Routes;
    Allowed AllowedOrigins;
    ThreadStarter StartThread;
    std::size_t MaxThreads = 0;
    std::atomic<std::size_t> Threads{0};  // connection threads living or being started
    IdleConnections Idle;
    std::chrono::seconds HeadWithin{0};
    std::chrono::seconds IdleWithin{0};
    std::chrono::seconds SendWithin{0};
    // When a connection without a thread may next be logged: a flood of them writes one
    // line a second, not one each.
    std::mutex RefusalMutex;
    std::chrono::steady_clock::time_point NextRefusalLine;
};

// allowOrigin: "*", or, under an origin list, the request's listed origin or nothing.
void enableCors(Response& reply, const std::string& allowOrigin) {
    if (!allowOrigin.empty()) reply.set("Access-Control-Allow-Origin", allowOrigin);
    if (allowOrigin != "*") reply.set(http::field::vary, "Origin");
    reply.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
    reply.set("Access-Control-Allow-Headers",
              "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token");
    reply.set("Access-Control-Expose-Headers", "Authorization");
}

// Chrome's earlier private-network pre-flight, which Edge 131-137 enforced under a policy:
// answered only where it was asked, for an origin that was admitted.
void allowPrivateNetwork(const Request& request, Response& reply) {
    const auto& fields = request.message();
    if (fields.method() != http::verb::options || request.allowOrigin().empty()) return;
    auto asked = fields.find("Access-Control-Request-Private-Network");
    if (asked != fields.end() && beast::iequals(asked->value(), "true")) {
        reply.set("Access-Control-Allow-Private-Network", "true");
    }
}

void reply(Response& response, http::status status, std::string body) {
    response.set(http::field::content_type, "application/json");
    response.result(status);
    response.body() = std::move(body);
}

// The frame that every route shares: cross-origin headers first (on every route a page may
// read), then the exact method check (any other method is answered 200 with an empty body),
// then the log line.
Handler frame(std::string_view method, std::string_view logLine, Handler work,
              bool forPages = true) {
    return [method = std::string(method), logLine = std::string(logLine), work = std::move(work),
            forPages](Request& request, Response response) -> Answer {
        if (forPages) enableCors(response, request.allowOrigin());
        if (request.message().method_string() != method) {
            if (forPages) allowPrivateNetwork(request, response);
            return response;
        }
        logging::log(logLine);
        return work(request, std::move(response));
    };
}

// A printer call of the POST routes.
using Forward = printer::PrinterReply (*)(const printer::Endpoint&, const printer::Adapter&,
                                          printer::IncomingRequest&, printer::AnswerSink*);

// Every failed printer call is logged once, however the browser is then told. The call's
// connection closes once the browser has its answer, not before.
printer::PrinterReply settled(Request& request, printer::PrinterReply result) {
    if (!result) logging::log("ERROR", result.Error, result.Body);
    request.closeAfterAnswer(std::move(result.Connection));
    return result;
}

Response answerPrinterReply(Response response, printer::PrinterReply result, bool errorAsBody) {
    if (!result) {
        reply(response, http::status::internal_server_error,
              errorAsBody ? result.Error : std::string());
        return response;
    }
    reply(response, static_cast<http::status>(result.StatusCode), std::move(result.Body));
    return response;
}

Handler handleStateRequest(const Server& server, std::shared_ptr<Diagnostics> diagnostics) {
    return frame("GET", "GET state",
                 [server, diagnostics](Request& request, Response response) -> Answer {
                     CallTimer timer{"/state"};
                     auto result =
                         settled(request, printer::GetState(server.Printer, server.AdapterAddress));
                     diagnostics->record(timer, result);
                     if (result) {
                         server.SetAdapterStatus(
                             "CONNECTED", readTextAt(result.Body, {"state", "serialNumber"}));
                     } else {
                         server.SetAdapterStatus("CONNECTION_FAILED", "");
                     }
                     return answerPrinterReply(std::move(response), std::move(result), false);
                 });
}

Handler forwardingHandler(const Server& server, std::shared_ptr<Diagnostics> diagnostics,
                          std::string_view path, std::string_view logLine, Forward call) {
    auto work = [server, diagnostics, path = std::string(path), call](Request& request,
                                                                      Response response) -> Answer {
        Producer producer{response, {}};
        reply(producer.Head, http::status::ok, {});
        // By reference: the route outlives its requests, and the request its answer.
        producer.Produce =
            [&, response = std::move(response)](printer::AnswerSink& sink) mutable -> Produced {
            CallTimer timer{path};
            auto result =
                settled(request, call(server.Printer, server.AdapterAddress, request, &sink));
            diagnostics->record(timer, result);
            bool whole = bool(result);
            return {answerPrinterReply(std::move(response), std::move(result), true), whole};
        };
        return producer;
    };
    return frame("POST", logLine, std::move(work));
}

Handler handleClientStateRequest(const Server& server) {
    return frame("GET", "GET client-state", [server](Request&, Response response) -> Answer {
        reply(response, http::status::ok, toJSON(clientStatus(server.Interfaces())));
        return response;
    });
}

// A browser that navigates to the page asks for HTML; a program gets the JSON.
Handler handleDiagnosticsRequest(const Server& server, std::shared_ptr<Diagnostics> diagnostics) {
    return frame("GET", "GET diagnostics",
                 [server, diagnostics](Request& request, Response response) -> Answer {
                     auto report = diagnostics->check(server);
                     if (!report) {
                         auto overdue = Diagnostics::overdue();
                         logging::log("ERROR", overdue);
                         reply(response, http::status::service_unavailable, overdue);
                         return response;
                     }
                     auto accept = request.message().find(http::field::accept);
                     bool page = accept != request.message().end() &&
                                 std::string_view(accept->value()).find("text/html") !=
                                     std::string_view::npos;
                     if (!page) {
                         reply(response, http::status::ok, report->Json);
                         return response;
                     }
                     response.result(http::status::ok);
                     response.set(http::field::content_type, "text/html; charset=utf-8");
                     response.set("Content-Security-Policy", diagnostics::diagnosticsPagePolicy());
                     response.set(http::field::cache_control, "no-store");
                     response.body() = diagnostics::diagnosticsPage(*report);
                     return response;
                 });
}

// The support report holds the log, which names the pages that called and what failed for
// them: it is for this PC's own user, never for a page, so it has no cross-origin headers and
// is not kept in the browser's cache.
Handler handleSupportReportRequest(const Server& server, std::shared_ptr<Diagnostics> diagnostics) {
    auto work = [server, diagnostics](Request& request, Response response) -> Answer {
        response.set(http::field::cache_control, "no-store");
        if (auto why = diagnostics::notOwnUser(request.message()); !why.empty()) {
            logging::log("REFUSED support report to", why);
            response.result(http::status::forbidden);
            return response;
        }
        auto file = diagnostics::supportReport(*diagnostics, server);
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set(http::field::content_disposition,
                     "attachment; filename=\"" + file.Name + "\"");
        response.set("X-Content-Type-Options", "nosniff");
        response.body() = std::move(file.Text);
        return response;
    };
    return frame("GET", "GET diagnostics report", std::move(work), false);
}

std::vector<Route> routes(const Server& server, const std::shared_ptr<Diagnostics>& diagnostics) {
    return {
        {"/client-state", handleClientStateRequest(server)},
        {"/state", handleStateRequest(server, diagnostics)},
        {"/commands", forwardingHandler(server, diagnostics, "/commands", "POST commands",
                                        printer::SendCommands)},
        {"/file", forwardingHandler(server, diagnostics, "/file", "POST file", printer::SendFile)},
        {"/logs/read",
         forwardingHandler(server, diagnostics, "/logs/read", "POST logs", printer::GetLogs)},
        {"/diagnostics", handleDiagnosticsRequest(server, diagnostics)},
        {"/diagnostics/report", handleSupportReportRequest(server, diagnostics)},
    };
}

// name: an http::field, or the name of one that Beast does not know.
template <typename Name>
std::optional<std::string_view> header(const Request& request, Name name) {
    auto found = request.message().find(name);
    if (found == request.message().end()) return std::nullopt;
    return std::string_view(found->value());
}

// The answer to a request that is not valid HTTP: it says why, as plain text.
Response badRequest(const std::string& why, unsigned version) {
    Response response{http::status::bad_request, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "400 Bad Request: " + why + "\n";
    return response;
}

// RFC 9112: the one transfer coding of a request body that the bridge decodes is chunked,
// applied once, and not in HTTP/1.0, which has none; any other leaves the body's end unknown,
// and what follows it could be read as the next request.
bool framedAsDecoded(const http::request<http::buffer_body>& fields) {
    auto [first, last] = fields.equal_range(http::field::transfer_encoding);
    if (first == last) return true;
    if (fields.version() < 11) return false;
    int codings = 0;
    bool chunked = true;
    for (auto it = first; it != last; ++it) {
        for (auto coding : http::token_list(it->value())) {
            ++codings;
            chunked = chunked && beast::iequals(coding, "chunked");
        }
    }
    return codings == 1 && chunked;
}

// The answer to a request refused before any route sees it; none when it is admitted, and
// then it carries the Access-Control-Allow-Origin value that the origin list gave it.
std::optional<Response> refusal(const Service& service, Request& request, unsigned version) {
    const auto& fields = request.message();
    auto host = header(request, http::field::host);
    // RFC 9112: one Host line, and a valid one; which of two is meant cannot be known.
    if (fields.count(http::field::host) > 1) {
        logging::log("REFUSED two Host header lines");
        return badRequest("two Host header lines", version);
    }
    if (host && !validHost(*host)) {
        logging::log("REFUSED invalid host", *host);
        return badRequest("an invalid Host", version);
    }
    auto admission = admit(service.AllowedOrigins, header(request, http::field::origin), host,
                           header(request, "Sec-Fetch-Site"));
    // Under a list, two Origin lines are no listed origin: the first is not the browser's word.
    if (service.AllowedOrigins && fields.count(http::field::origin) > 1) {
        admission = {{}, "REFUSED two Origin header lines"};
    }
    if (!admission.Refusal.empty()) {
        logging::log(admission.Refusal);
        return Response{http::status::forbidden, version};
    }
    request.allowOrigin(admission.AllowOrigin);
    return std::nullopt;
}

Answer dispatch(const Service& service, Request& request, Response response) {
    // Before anything else: a refused request reaches no route and no printer, and the rest of
    // its body is not read, however long.
    if (auto refused = refusal(service, request, response.version())) {
        request.refuseBody();
        return std::move(*refused);
    }
    std::string_view target = request.message().target();
    auto queryAt = target.find('?');
    std::string_view path = target.substr(0, queryAt);
    std::string_view query = queryAt == target.npos ? std::string_view() : target.substr(queryAt);

    if (auto clean = cleanPath(path); clean != path) {
        response.result(http::status::moved_permanently);
        response.set(http::field::location, clean + std::string(query));
        return response;
    }
    for (const auto& route : service.Routes) {
        if (route.Path == path) return route.Handle(request, std::move(response));
    }
    request.refuseBody();
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "404 page not found\n";
    return response;
}

enum class Sent { CarriesOn, Closes, CutShort };

// Sends a route's answer: its response, or what its producer hands the sink as it comes.
Sent send(const Service& service, Request& request, Answer answer) {
    auto held = [&](Response& response) {
        return sendHeld(request, response, service.SendWithin) ? Sent::CarriesOn : Sent::Closes;
    };
    auto* producer = std::get_if<Producer>(&answer);
    if (!producer) return held(std::get<Response>(answer));
    Stream stream(request, std::move(producer->Head));
    auto produced = producer->Produce(stream);
    if (!stream.begun()) return held(produced.Held);
    // After the first streamed byte, only closing early can tell the browser: cut short, the
    // answer must not look complete.
    if (!produced.Whole) return Sent::CutShort;
    return stream.end() ? Sent::CarriesOn : Sent::Closes;
}

// Reads the next request's head, within the deadlines, the connection counted as idle until it
// has come. Empty once it came or the connection failed (ec says how), otherwise why it was
// given up.
std::string readHead(Service& service, tcp::socket& socket, networking::Waker& waker,
                     beast::flat_buffer& buffer, Parser& parser, bool keptAlive,
                     beast::error_code& ec) {
    IdleConnections::Mark idle(service.Idle, socket, waker);
    idle.begun(buffer.size() > 0);
    auto native = socket.native_handle();
    auto closed = "closed for a new connection";
    // Right after an answer the next request has seldom come yet: waiting first saves a read
    // that finds nothing.
    if (keptAlive && buffer.size() == 0) {
        networking::Limit limit{
            networking::Clock::now() + service.IdleWithin, "idle", {}, &waker, closed};
        if (auto waited = networking::wait(native, networking::Readiness::Read, limit);
            !waited.empty()) {
            return waited;
        }
    }
    networking::Limit limit{networking::Clock::now() + service.HeadWithin,
                            "the head came too slowly",
                            {},
                            &waker,
                            closed};
    return networking::retry(native, networking::Readiness::Read, limit, ec, [&](auto& ec) {
        http::read_header(socket, buffer, parser, ec);
        idle.begun(buffer.size() > 0);
    });
}

// Reads and drops what the browser still sends, for a little while, so that it reads the
// answer before the close turns into a reset.
void linger(tcp::socket& socket) {
    networking::Limit limit{networking::Clock::now() + LingerFor, "done", {}};
    std::array<char, 16384> scratch;
    for (std::size_t read = 0; read < LingerLimit;) {
        beast::error_code ec;
        auto ended = networking::retry(
            socket.native_handle(), networking::Readiness::Read, limit, ec,
            [&](auto& ec) { read += socket.read_some(asio::buffer(scratch), ec); });
        if (!ended.empty() || ec) return;
    }
}

void serveConnection(Service& service, tcp::socket socket, networking::Waker& waker) {
    beast::error_code ec;
    // Every read and write waits in the one way, so that each can have a deadline.
    socket.non_blocking(true, ec);
    // What the connection holds of a request is bounded, however long a line it is sent.
    beast::flat_buffer buffer(BufferLimit);
    bool unread = false;
    bool cutShort = false;
    for (bool answered = false; !ec; answered = true) {
        Parser parser;
        if (!readHead(service, socket, waker, buffer, parser, answered, ec).empty()) break;
        // A peer that hung up gets nothing; one that sent no valid request is told so, and
        // its connection ends.
        std::string invalid;
        if (ec) {
            if (ec.category() != make_error_code(http::error::end_of_stream).category() ||
                ec == http::error::end_of_stream || ec == http::error::partial_message) {
                break;
            }
            invalid = ec.message();
        } else if (!framedAsDecoded(parser.get())) {
            // Where its body ends is unknown: nothing after its head can be read as a request.
            logging::log("REFUSED transfer coding", parser.get()[http::field::transfer_encoding]);
            invalid = "a transfer coding other than chunked";
        }
        if (!invalid.empty()) {
            auto response = badRequest(invalid, 11);
            response.keep_alive(false);
            sendWhole(socket, response, service.SendWithin);
            unread = true;
            break;
        }

        Request request(socket, buffer, parser);
        auto sent = send(service, request,
                         dispatch(service, request, {http::status::ok, parser.get().version()}));
        cutShort = sent == Sent::CutShort;
        unread = request.bodyLeft();
        if (sent != Sent::CarriesOn) break;
    }
    beast::error_code ignored;
    if (cutShort) {
        // A reset, not the end of the stream, which ends a close-delimited answer as if whole.
        // Closed here: a socket's destructor takes the linger setting back.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        return;
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (unread) linger(socket);
}

// Logs a shortage of threads or memory, with why where given: a flood of them writes one line
// a second. Out of memory, the line itself may not be written.
void logShortage(Service& service, const char* what, std::error_code why = {}) {
    std::lock_guard lock(service.RefusalMutex);
    auto now = std::chrono::steady_clock::now();
    if (now < service.NextRefusalLine) return;
    service.NextRefusalLine = now + std::chrono::seconds(1);
    try {
        if (why) {
            logging::log(what, why.message());
        } else {
            logging::log(what);
        }
    } catch (const std::bad_alloc&) {
    }
}

// A connection thread's connections, one after another. Out of memory, the connection being
// served closes as its socket unwinds, and the thread and the process go on: in 32 bits of
// address space, thousands of connections can use it all.
void serveConnections(Service& service, Parking& parked) {
    bool first = true;
    try {
        networking::Waker waker;
        for (;; first = false) {
            auto next = parked.wait(first);
            if (!next) break;
            try {
                serveConnection(service, std::move(*next), waker);
            } catch (const std::bad_alloc&) {
                logShortage(service, "ERROR a connection was closed: out of memory");
            }
        }
    } catch (const std::bad_alloc&) {
        // Not even the waker: the thread ends before it waits for a connection.
        if (first) parked.withdraw();
        logShortage(service, "ERROR a connection thread ended: out of memory");
    }
}

// One of the connection threads that the cap allows, given back when its thread ends or could
// not be started.
struct ThreadSlot {
    explicit ThreadSlot(std::shared_ptr<Service> service) : Owner(std::move(service)) {
        ++Owner->Threads;
    }
    ~ThreadSlot() { --Owner->Threads; }
    std::shared_ptr<Service> Owner;
};

// Starts a connection thread, which waits on the listeners for its first connection.
std::error_code startConnectionThread(const std::shared_ptr<Service>& service,
                                      const std::shared_ptr<Parking>& parked) {
    try {
        // Taken before the cap is asked, so that the cap counts it.
        auto slot = std::make_shared<ThreadSlot>(service);
        if (service->Threads > service->MaxThreads) {
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        }
        // Detached: the service has no stop; the thread ends when no connection comes for it
        // while another waits.
        return service->StartThread([slot, parked] { serveConnections(*slot->Owner, *parked); });
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

// Whenever no thread waits on the listeners, starts one once a connection comes, and keeps it
// when a thread back from its connection took that one: the next finds a thread waiting. Until
// then the connection waits in the listen queue. Where none can be started (at the program's
// cap or the system's), the connection idle longest is closed to free its thread. Returns once
// a listener failed.
void watch(const std::shared_ptr<Service>& service, const std::shared_ptr<Parking>& parked) {
    while (auto arrivals = parked->awaitNone()) {
        parked->watch();
        auto since = parked->arrivals();
        parked->expect();
        auto failed = startConnectionThread(service, parked);
        if (!failed) {
            // A thread that ends before it waits (out of memory) is not replaced at once.
            parked->awaitArrival(since, 1s);
            continue;
        }
        parked->withdraw();
        // A thread back from its connection took it, or is about to.
        if (parked->arrivals() != *arrivals) continue;
        logShortage(*service,
                    "ERROR a new connection waits: no thread could be started for it:", failed);
        service->Idle.closeIdlest();
        parked->awaitArrival(*arrivals, 100ms);
    }
}

bool listen(tcp::acceptor& acceptor, const tcp::endpoint& at) {
    beast::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(connections::ListenBacklog, ec);
    return !ec;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto end = std::min(path.find('/', at), path.size());
        auto segment = path.substr(at, end - at);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        at = end + 1;
    }
    std::string clean;
    for (auto segment : segments) clean.append("/").append(segment);
    if (clean.empty() || (path.size() > 1 && path.back() == '/')) clean.push_back('/');
    return clean;
}

void Start(Server server) {
    connections::raiseDescriptorLimit();
    auto service = std::make_shared<Service>();
    auto diagnostics = server.Diagnostics ? server.Diagnostics : std::make_shared<Diagnostics>();
    service->Routes = routes(server, diagnostics);
    service->AllowedOrigins = server.AllowedOrigins;
    service->StartThread =
        server.StartThread ? server.StartThread : ThreadStarter(connections::startThread);
    service->MaxThreads = server.MaxThreads ? server.MaxThreads : connections::MaxConnectionThreads;
    service->HeadWithin = server.HeadWithin;
    service->IdleWithin = server.IdleWithin;
    service->SendWithin = server.SendWithin;
    logging::log("STARTING server");
    auto failed = [&] {
        server.SetServerStatus("FAILED_TO_START", fmt::format("on port {}", server.Port));
    };
    if (server.Port < 0 || server.Port > 65535) return failed();
    auto port = static_cast<std::uint16_t>(server.Port);

    // Loopback only: the bridge forwards to the printer whatever it is sent, unchecked.
    std::vector<tcp::acceptor> listeners;
    listeners.emplace_back(service->Context);
    if (!listen(listeners.back(), {asio::ip::address_v4::loopback(), port})) return failed();
    auto bound = listeners.back().local_endpoint().port();
    // IPv6 is served where the machine has it; its absence is no failure.
    tcp::acceptor v6(service->Context);
    if (listen(v6, {asio::ip::address_v6::loopback(), bound})) listeners.push_back(std::move(v6));
    auto parked = std::make_shared<Parking>(std::move(listeners));
    if (!*parked) return failed();
    diagnostics->port(bound);
    server.SetServerStatus("RUNNING", fmt::format("on port {}", bound));
    watch(service, parked);
    failed();
}

}  // namespace server
