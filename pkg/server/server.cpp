#include "server.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "json.h"
#include "logging/logging.h"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
using Parser = http::request_parser<http::buffer_body>;

// What one read of a request body takes from the socket at most.
constexpr std::size_t BodyReadSize = 1 << 16;

// The status line and the header fields, as one block: written with the body in one call,
// this costs a fraction of Beast's serializer, which spends a buffer on every field.
std::string head(const Response& response) {
    std::string out =
        fmt::format("HTTP/{}.{} {} {}\r\n", response.version() / 10, response.version() % 10,
                    response.result_int(), std::string_view(response.reason()));
    for (const auto& field : response) {
        out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    return out.append("\r\n");
}

// The browser's request (its header is read, its body is read on demand) and its
// connection, which carries an answer too large to hold as it arrives.
class Request final : public printer::IncomingRequest, public printer::Browser {
  public:
    Request(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, Response& response)
        : socket_(socket), buffer_(buffer), parser_(parser), response_(response) {}

    const http::request<http::buffer_body>& Message() const { return parser_.get(); }

    std::string ContentType() const override {
        auto it = Message().find(http::field::content_type);
        return it == Message().end() ? std::string() : std::string(it->value());
    }

    bool HasBody() const override {
        return parser_.chunked() || parser_.content_length().value_or(0) > 0;
    }

    Read ReadBody(char* data, std::size_t size) override {
        if (parser_.is_done() || size == 0) return {};
        beast::error_code ec;
        if (expectsContinue() && !continued_) {
            continued_ = true;
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::write(socket_, asio::buffer(interim.data(), interim.size()), ec);
            if (ec) return {0, ec.message()};
        }
        // Room for large reads: the header alone left the buffer a few hundred bytes.
        if (buffer_.capacity() < BodyReadSize) buffer_.reserve(BodyReadSize);
        auto& body = parser_.get().body();
        body.data = data;
        body.size = size;
        http::read(socket_, buffer_, parser_, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return {0, "reading the request body: " + ec.message()};
        return {size - body.size, {}};
    }

    // Reads what the handler left of the body, so the connection can carry the next
    // request. False when the connection has to close instead.
    bool Drain() {
        if (parser_.is_done()) return true;
        // The client waits for our go-ahead before sending: answer and close instead.
        if (expectsContinue() && !continued_) return false;
        std::array<char, 16384> scratch;
        while (!parser_.is_done()) {
            auto read = ReadBody(scratch.data(), scratch.size());
            if (!read.Error.empty()) return false;
        }
        return true;
    }

    bool Gone() override {
        char byte;
        beast::error_code ec, ignored;
        socket_.non_blocking(true, ec);
        if (!ec) socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
        socket_.non_blocking(false, ignored);
        // Waiting bytes (a next request) or none yet both mean the browser is still there.
        return ec && ec != asio::error::would_block && ec != asio::error::try_again;
    }

    void Queue(std::string piece) override {
        if (!streamed_) {
            streamed_ = true;
            // The route's headers, as a held answer would have had them.
            response_.result(http::status::ok);
            response_.set(http::field::content_type, "application/json");
            response_.chunked(true);
            response_.keep_alive(parser_.get().keep_alive() && parser_.is_done());
            push(head(response_));
        }
        if (piece.empty()) return;  // an empty chunk would end the answer
        push(fmt::format("{:x}\r\n", piece.size()));
        push(std::move(piece));
        push("\r\n");
    }

    void End() override {
        push("0\r\n\r\n");
        ended_ = true;
    }

    std::size_t Queued() const override { return queued_; }

    std::string Send() override {
        beast::error_code ec, ignored;
        socket_.non_blocking(true, ec);
        while (!ec && !queue_.empty()) {
            std::array<asio::const_buffer, 32> pieces;
            std::size_t count = 0;
            for (auto it = queue_.begin(); it != queue_.end() && count < pieces.size(); ++it) {
                std::size_t skip = count == 0 ? sent_ : 0;
                pieces[count++] = asio::buffer(it->data() + skip, it->size() - skip);
            }
            auto written =
                socket_.write_some(std::span<const asio::const_buffer>(pieces.data(), count), ec);
            consume(written);
        }
        socket_.non_blocking(false, ignored);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
        return ec ? ec.message() : std::string();
    }

    std::intptr_t Socket() override { return static_cast<std::intptr_t>(socket_.native_handle()); }

    // The answer went out as it arrived, rather than through the response.
    bool Streamed() const { return streamed_; }
    // ...and went out whole, so the connection can carry on.
    bool StreamedWhole() const { return ended_ && queue_.empty(); }

  private:
    bool expectsContinue() const {
        auto it = Message().find(http::field::expect);
        return it != Message().end() && beast::iequals(it->value(), "100-continue");
    }

    void push(std::string bytes) {
        queued_ += bytes.size();
        queue_.push_back(std::move(bytes));
    }

    void consume(std::size_t count) {
        queued_ -= count;
        while (count > 0) {
            std::size_t left = queue_.front().size() - sent_;
            if (count < left) {
                sent_ += count;
                return;
            }
            count -= left;
            sent_ = 0;
            queue_.pop_front();
        }
    }

    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    Response& response_;
    bool continued_ = false;
    bool streamed_ = false;
    bool ended_ = false;
    // Streamed answer bytes not yet sent; a list, since a deque allocates even when empty.
    std::list<std::string> queue_;
    std::size_t sent_ = 0;  // of the first of them
    std::size_t queued_ = 0;
};

using Handler = std::function<void(Response&, Request&)>;

struct Route {
    std::string Path;
    Handler Handle;
};

// What every connection thread shares; kept alive by the last one using it.
struct Service {
    asio::io_context Context;
    std::vector<Route> Routes;
};

void enableCors(Response& reply) {
    reply.set("Access-Control-Allow-Origin", "*");
    reply.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
    reply.set("Access-Control-Allow-Headers",
              "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token");
    reply.set("Access-Control-Expose-Headers", "Authorization");
}

void reply(Response& response, http::status status, std::string body) {
    response.set(http::field::content_type, "application/json");
    response.result(status);
    response.body() = std::move(body);
}

// The frame that every route shares: cross-origin headers first, then the exact method
// check (any other method is answered 200 with an empty body), then the log line.
Handler frame(std::string_view method, std::string_view logLine,
              std::function<void(Response&, Request&)> work) {
    return [method = std::string(method), logLine = std::string(logLine), work = std::move(work)](
               Response& response, Request& request) {
        enableCors(response);
        if (request.Message().method_string() != method) return;
        logging::Log(logLine);
        work(response, request);
    };
}

// A printer call of the POST routes.
using Forward = printer::PrinterReply (*)(const printer::Endpoint&, const printer::Adapter&,
                                          printer::IncomingRequest&, printer::Browser*);

void answerPrinterReply(Response& response, const Request& request, printer::PrinterReply result,
                        bool errorAsBody) {
    if (!result) {
        logging::Log("ERROR", result.Error, result.Body);
        // After the first streamed byte, only closing early can tell the browser.
        if (request.Streamed()) return;
        reply(response, http::status::internal_server_error,
              errorAsBody ? result.Error : std::string());
        return;
    }
    if (request.Streamed()) return;
    reply(response, static_cast<http::status>(result.StatusCode), std::move(result.Body));
}

Handler handleStateRequest(const Server& server) {
    return frame("GET", "GET state", [server](Response& response, Request& request) {
        auto result = printer::GetState(server.Printer, server.AdapterAddress);
        if (result) {
            server.SetAdapterStatus("CONNECTED",
                                    readTextAt(result.Body, {"state", "serialNumber"}));
        } else {
            server.SetAdapterStatus("CONNECTION_FAILED", "");
        }
        answerPrinterReply(response, request, std::move(result), false);
    });
}

Handler forwardingHandler(const Server& server, std::string_view logLine, Forward call) {
    return frame("POST", logLine, [server, call](Response& response, Request& request) {
        answerPrinterReply(response, request,
                           call(server.Printer, server.AdapterAddress, request, &request), true);
    });
}

Handler handleClientStateRequest(const Server& server) {
    return frame("GET", "GET client-state", [server](Response& response, Request&) {
        reply(response, http::status::ok, toJSON(clientStatus(server.Interfaces())));
    });
}

std::vector<Route> routes(const Server& server) {
    return {
        {"/client-state", handleClientStateRequest(server)},
        {"/state", handleStateRequest(server)},
        {"/commands", forwardingHandler(server, "POST commands", printer::SendCommands)},
        {"/file", forwardingHandler(server, "POST file", printer::SendFile)},
        {"/logs/read", forwardingHandler(server, "POST logs", printer::GetLogs)},
    };
}

void dispatch(const std::vector<Route>& table, Request& request, Response& response) {
    std::string_view target = request.Message().target();
    auto queryAt = target.find('?');
    std::string_view path = target.substr(0, queryAt);
    std::string_view query = queryAt == target.npos ? std::string_view() : target.substr(queryAt);

    if (auto clean = cleanPath(path); clean != path) {
        response.result(http::status::moved_permanently);
        response.set(http::field::location, clean + std::string(query));
        return;
    }
    for (const auto& route : table) {
        if (route.Path == path) {
            route.Handle(response, request);
            return;
        }
    }
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "404 page not found\n";
}

// Sends the whole response: its head and its body in one write.
void sendResponse(tcp::socket& socket, Response& response, beast::error_code& ec) {
    response.prepare_payload();
    auto fields = head(response);
    asio::write(socket, std::array{asio::buffer(fields), asio::buffer(response.body())}, ec);
}

void badRequest(tcp::socket& socket, const std::string& why) {
    Response response{http::status::bad_request, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "400 Bad Request: " + why + "\n";
    response.keep_alive(false);
    beast::error_code ignored;
    sendResponse(socket, response, ignored);
}

void serveConnection(std::shared_ptr<Service> service, tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        // Bodies are streamed to the printer, never held whole, so no size limit applies.
        parser.body_limit(boost::none);
        beast::error_code ec;
        http::read_header(socket, buffer, parser, ec);
        if (ec) {
            // A peer that hung up gets nothing; one that sent no valid request is told so.
            if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                badRequest(socket, ec.message());
            }
            break;
        }

        Response response{http::status::ok, parser.get().version()};
        Request request(socket, buffer, parser, response);
        dispatch(service->Routes, request, response);
        if (request.Streamed()) {
            // Cut short, the answer must not look complete: the connection closes early.
            if (!request.StreamedWhole() || !response.keep_alive()) break;
            continue;
        }

        response.keep_alive(parser.get().keep_alive() && request.Drain());
        sendResponse(socket, response, ec);
        if (ec || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepts until the listener fails; each connection is served on a thread of its own.
void acceptLoop(const std::shared_ptr<Service>& service, tcp::acceptor& acceptor) {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(service->Context);
        acceptor.accept(socket, ec);
        if (ec == asio::error::connection_aborted) continue;
        // Out of descriptors or buffers for a moment: wait for connections to end.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec.value() == ENFILE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (ec) return;
        // Detached: the service has no stop, the connection ends with its peer or the process.
        std::thread(serveConnection, service, std::move(socket)).detach();
    }
}

struct Network {
    std::uint32_t Address = 0;
    int PrefixLength = 0;

    bool Contains(std::uint32_t address) const {
        std::uint32_t mask = PrefixLength == 0 ? 0 : ~std::uint32_t(0) << (32 - PrefixLength);
        return (address & mask) == (Address & mask);
    }
};

// An IPv4 address with prefix length ("10.42.0.23/24"), strictly written.
std::optional<Network> parseCIDR(std::string_view text) {
    auto number = [&](std::string_view& rest, unsigned max) -> std::optional<unsigned> {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        auto length = static_cast<std::size_t>(end - rest.data());
        if (ec != std::errc() || value > max || length > 3 || (length > 1 && rest[0] == '0')) {
            return std::nullopt;
        }
        rest.remove_prefix(length);
        return value;
    };
    Network network;
    for (int i = 0; i < 4; ++i) {
        auto octet = number(text, 255);
        if (!octet || text.empty() || text[0] != (i < 3 ? '.' : '/')) return std::nullopt;
        network.Address = network.Address << 8 | *octet;
        text.remove_prefix(1);
    }
    auto prefix = number(text, 32);
    if (!prefix || !text.empty()) return std::nullopt;
    network.PrefixLength = static_cast<int>(*prefix);
    return network;
}

bool listen(tcp::acceptor& acceptor, const tcp::endpoint& at) {
    beast::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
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

ClientStatusResponse clientStatus(const networking::InterfaceAddresses& interfaces) {
    constexpr std::uint32_t printerNetwork = 10u << 24 | 42u << 16;  // 10.42.0.0
    ClientStatusResponse record;
    record.ClientVersion = ClientVersion;
    for (const auto& [name, addresses] : interfaces) {
        for (const auto& address : addresses) {
            std::string label = name;
            if (auto network = parseCIDR(address); !network) {
                logging::Log("Could not parse IP");
            } else if (network->Contains(printerNetwork)) {
                label = "Korrin Printer";
                record.PrinterNetworkInterface = static_cast<int>(record.NetworkInterfaces.size());
            }
            record.NetworkInterfaces.push_back(fmt::format("{} - {}", label, address));
        }
    }
    return record;
}

void Start(Server server) {
    raiseDescriptorLimit();
    auto service = std::make_shared<Service>();
    service->Routes = routes(server);
    logging::Log("STARTING server");
    auto failed = [&] {
        server.SetServerStatus("FAILED_TO_START", fmt::format("on port {}", server.Port));
    };
    if (server.Port < 0 || server.Port > 65535) return failed();
    auto port = static_cast<std::uint16_t>(server.Port);

    // Loopback only: the bridge forwards to the printer whatever it is sent, unchecked.
    tcp::acceptor v4(service->Context);
    if (!listen(v4, {asio::ip::address_v4::loopback(), port})) return failed();
    auto bound = v4.local_endpoint().port();
    server.SetServerStatus("RUNNING", fmt::format("on port {}", bound));

    // IPv6 is served where the machine has it; its absence is no failure.
    auto v6 = std::make_shared<tcp::acceptor>(service->Context);
    if (listen(*v6, {asio::ip::address_v6::loopback(), bound})) {
        std::thread([service, v6] { acceptLoop(service, *v6); }).detach();
    }
    acceptLoop(service, v4);
    failed();
}

}  // namespace server
