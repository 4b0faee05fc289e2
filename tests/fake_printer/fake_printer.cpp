#include "fake_printer.h"

#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::uint64_t fnv1a(const char* data, std::size_t size, std::uint64_t hash) {
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::vector<std::string> Received::all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : Headers) {
        if (beast::iequals(key, name)) values.push_back(value);
    }
    return values;
}

struct FakePrinter::State {
    asio::io_context Context;
    asio::ssl::context Tls{asio::ssl::context::tls_server};
    tcp::acceptor Acceptor{Context};
    std::atomic<bool> Stopping{false};
    std::atomic<int> Open{0};
    std::atomic<int> Handshakes{0};
    std::atomic<int> Resumptions{0};
    mutable std::mutex Mutex;
    std::vector<std::string> OfferedSessions;
    mutable std::condition_variable Closed;
    int EarlyCloses = 0;
    std::map<std::string, Answer> Answers;
    std::vector<Received> Requests;
    std::set<int> LiveSockets;
    std::vector<std::thread> Connections;
    std::atomic<std::size_t> KeptBodyBytes{1 << 20};
    std::atomic<bool> Verbose{false};
    bool Plain = false;
};

std::string gzip(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

namespace {

template <typename Stream>
bool readRequest(Stream& stream, beast::flat_buffer& buffer, std::size_t kept, Received& received,
                 const std::function<bool(const Received&)>& bodyWanted) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return false;
    const auto& message = parser.get();
    received.Method = std::string(message.method_string());
    received.Target = std::string(message.target());
    for (const auto& field : message) {
        received.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    received.Chunked = parser.chunked();
    received.BodyHash = fnv1a(nullptr, 0);
    if (!bodyWanted(received)) return false;
    std::vector<char> piece(65536);
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        http::read(stream, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return false;
        std::size_t got = piece.size() - parser.get().body().size;
        received.BodyHash = fnv1a(piece.data(), got, received.BodyHash);
        received.BodySize += got;
        if (received.Body.size() < kept) {
            received.Body.append(piece.data(), std::min(got, kept - received.Body.size()));
        }
    }
    return true;
}

// gzip of size zero bytes, made once per size: compressing takes seconds.
const std::string& inflating(std::uint64_t size) {
    static std::mutex mutex;
    static std::map<std::uint64_t, std::string> made;
    std::lock_guard lock(mutex);
    auto& out = made[size];
    if (!out.empty()) return out;
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<char> zeros(1 << 20), piece(1 << 16);
    for (std::uint64_t left = size;;) {
        auto now = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
        left -= now;
        stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
        stream.avail_in = now;
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(piece.data());
            stream.avail_out = static_cast<uInt>(piece.size());
            result = deflate(&stream, flush);
            out.append(piece.data(), piece.size() - stream.avail_out);
        } while (stream.avail_out == 0);
        if (result == Z_STREAM_END) break;
    }
    deflateEnd(&stream);
    return out;
}

// Writes size bytes of the pattern (forever when endless, as chunks); false once it fails.
template <typename Stream>
bool writePattern(Stream& stream, const FakePrinter::State& state, std::uint64_t size,
                  bool endless) {
    std::vector<char> piece(1 << 16);
    beast::error_code ec;
    for (std::uint64_t at = 0; (endless || at < size) && !state.Stopping;) {
        auto count = static_cast<std::size_t>(
            endless ? piece.size() : std::min<std::uint64_t>(piece.size(), size - at));
        for (std::size_t i = 0; i < count; ++i) piece[i] = patternByte(at + i);
        if (endless) {
            char line[32];
            int length = std::snprintf(line, sizeof line, "%zx\r\n", count);
            asio::write(stream, asio::buffer(line, static_cast<std::size_t>(length)), ec);
        }
        if (!ec) asio::write(stream, asio::buffer(piece.data(), count), ec);
        if (!ec && endless) asio::write(stream, asio::buffer("\r\n", 2), ec);
        if (ec) return false;
        at += count;
    }
    return true;
}

// False when sending failed: the bridge went away before the answer was whole.
template <typename Stream>
bool answer(Stream& stream, const FakePrinter::State& state, const Answer& script) {
    const std::string& body = script.Inflating ? inflating(script.Inflating)
                              : script.Gzip    ? gzip(script.Body)
                                               : script.Body;
    bool gzipped = script.Gzip || script.Inflating;
    std::string head =
        "HTTP/1.1 " + std::to_string(script.Status) + " " +
        std::string(http::obsolete_reason(static_cast<http::status>(script.Status))) + "\r\n";
    for (const auto& [name, value] : script.Headers) head += name + ": " + value + "\r\n";
    if (gzipped) head += "Content-Encoding: gzip\r\n";
    if (script.Endless) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        auto length = script.Huge ? script.Huge : body.size();
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    beast::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    if (script.Huge || script.Endless) {
        auto size = script.DropMidBody ? script.Huge / 2 : script.Huge;
        return writePattern(stream, state, size, script.Endless) || script.DropMidBody;
    }
    if (script.DropMidBody) {
        asio::write(stream, asio::buffer(body.data(), body.size() / 2), ec);
        return true;
    }
    if (script.SlowBody.count() == 0) {
        asio::write(stream, asio::buffer(body), ec);
        return !ec;
    }
    std::size_t step = body.size() / 10 + 1;
    for (std::size_t at = 0; at < body.size() && !ec; at += step) {
        std::this_thread::sleep_for(script.SlowBody);
        asio::write(stream, asio::buffer(body.data() + at, std::min(step, body.size() - at)), ec);
    }
    return !ec;
}

void keyUpdate(tcp::socket&) {}
void keyUpdate(asio::ssl::stream<tcp::socket&>& stream) {
    SSL_key_update(stream.native_handle(), SSL_KEY_UPDATE_REQUESTED);
}
void closeNotify(tcp::socket&) {}
void closeNotify(asio::ssl::stream<tcp::socket&>& stream) {
    beast::error_code ignored;  // the bridge closes without one of its own
    stream.shutdown(ignored);
}

template <typename Stream>
void writeRaw(Stream& stream, const Answer& script) {
    beast::error_code ec;
    for (std::size_t i = 0; i < script.Raw.size() && !ec; ++i) {
        if (i > 0 && script.KeyUpdates) keyUpdate(stream);
        asio::write(stream, asio::buffer(script.Raw[i]), ec);
    }
    if (!ec && script.CloseNotify) closeNotify(stream);
}

// Records the session that a client hello offers to resume: a TLS 1.2 ticket, or the first
// identity of a TLS 1.3 pre-shared key (u16 list length, u16 identity length, identity).
int onClientHello(SSL* ssl, int*, void* state) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::string offered;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &size) == 1 && size >= 4) {
        std::size_t length = (std::size_t{data[2]} << 8) | data[3];
        offered.assign(reinterpret_cast<const char*>(data) + 4, std::min(length, size - 4));
    } else if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &size) == 1) {
        offered.assign(reinterpret_cast<const char*>(data), size);
    }
    if (!offered.empty()) {
        auto& printer = *static_cast<FakePrinter::State*>(state);
        std::lock_guard lock(printer.Mutex);
        printer.OfferedSessions.push_back(offered);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Once the request is read the bridge sends nothing more, so a readable socket means it
// closed the connection.
bool peerClosed(int fd, int waitMs) {
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&watch, 1, waitMs) > 0;
}

void earlyClose(FakePrinter::State& state) {
    if (state.Verbose) std::fprintf(stderr, "printer: closed by the bridge before the answer\n");
    std::lock_guard lock(state.Mutex);
    ++state.EarlyCloses;
    state.Closed.notify_all();
}

// Closing with this lingering sends a reset, not an orderly end.
constexpr linger Reset{1, 0};

template <typename Stream>
void exchange(FakePrinter::State& state, Stream& stream, int fd) {
    Received received;
    beast::flat_buffer buffer;
    Answer script;
    auto scripted = [&](const Received& head) {
        std::lock_guard lock(state.Mutex);
        auto path = head.Target.substr(0, head.Target.find('?'));
        auto it = state.Answers.find(path);
        script = it == state.Answers.end() ? Answer{404, "no such path"} : it->second;
        if (script.ResetOnBody) {
            state.Requests.push_back(head);
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &Reset, sizeof Reset);
        }
        return !script.ResetOnBody;
    };
    if (!readRequest(stream, buffer, state.KeptBodyBytes, received, scripted)) return;
    {
        std::lock_guard lock(state.Mutex);
        state.Requests.push_back(received);
    }
    if (script.BodyFor) script.Body = script.BodyFor(received);
    if (state.Verbose) {
        std::fprintf(stderr, "printer: %s %s (%zu body bytes) -> %d\n", received.Method.c_str(),
                     received.Target.c_str(), received.BodySize, script.Status);
    }
    // Waits in small steps, so stopping the printer need not wait out the delay.
    auto until = std::chrono::steady_clock::now() + script.Delay;
    while (!state.Stopping && std::chrono::steady_clock::now() < until) {
        if (peerClosed(fd, 10)) return earlyClose(state);
    }
    if (state.Stopping) return;
    if (!script.Raw.empty()) {
        writeRaw(stream, script);
    } else if (!answer(stream, state, script)) {
        return earlyClose(state);
    }
    for (int waited = 0; script.HoldsOpen && !state.Stopping && waited < 1000; ++waited) {
        if (peerClosed(fd, 10)) return;
    }
}

void serve(const std::shared_ptr<FakePrinter::State>& state, tcp::socket socket) {
    int fd = socket.native_handle();
    {
        std::lock_guard lock(state->Mutex);
        state->LiveSockets.insert(fd);
    }
    beast::error_code ec;
    if (state->Plain) {
        exchange(*state, socket, fd);
    } else {
        asio::ssl::stream<tcp::socket&> stream(socket, state->Tls);
        ++state->Handshakes;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec && SSL_session_reused(stream.native_handle())) ++state->Resumptions;
        if (!ec) exchange(*state, stream, fd);
    }
    {
        std::lock_guard lock(state->Mutex);
        state->LiveSockets.erase(fd);
    }
    socket.close(ec);
    --state->Open;
}

}  // namespace

FakePrinter::FakePrinter(const Credential& identity, const std::string& chain,
                         const std::string& address, std::uint16_t port)
    : state_(std::make_shared<State>()) {
    state_->Plain = identity.Certificate.empty();
    if (!state_->Plain) {
        // A printer presents whatever it carries, however weak: refusing it is the bridge's job.
        SSL_CTX_set_security_level(state_->Tls.native_handle(), 0);
        std::string fullChain = identity.Certificate + chain;
        state_->Tls.use_certificate_chain(asio::buffer(fullChain));
        state_->Tls.use_private_key(asio::buffer(identity.Key), asio::ssl::context::pem);
        SSL_CTX_set_client_hello_cb(state_->Tls.native_handle(), onClientHello, state_.get());
    }
    tcp::endpoint at(asio::ip::make_address(address), port);
    state_->Acceptor.open(at.protocol());
    state_->Acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->Acceptor.bind(at);
    state_->Acceptor.listen();
    port_ = state_->Acceptor.local_endpoint().port();
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void FakePrinter::noResumption() {
    forgetsSessions();
    SSL_CTX_set_num_tickets(state_->Tls.native_handle(), 0);
}

void FakePrinter::forgetsSessions() {
    SSL_CTX* tls = state_->Tls.native_handle();
    SSL_CTX_set_options(tls, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
}

void FakePrinter::noExtendedMasterSecret() {
    SSL_CTX_set_options(state_->Tls.native_handle(), SSL_OP_NO_EXTENDED_MASTER_SECRET);
}

void FakePrinter::onlyOldTls(int version) {
    SSL_CTX* tls = state_->Tls.native_handle();
    SSL_CTX_set_security_level(tls, 0);
    SSL_CTX_set_min_proto_version(tls, 0);
    SSL_CTX_set_max_proto_version(tls, version);
    SSL_CTX_set_cipher_list(tls, "AES128-SHA:@SECLEVEL=0");
}

FakePrinter::~FakePrinter() {
    state_->Stopping = true;
    // Shutting the sockets down wakes the threads blocked on them.
    ::shutdown(state_->Acceptor.native_handle(), SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(state_->Mutex);
        for (int fd : state_->LiveSockets) ::shutdown(fd, SHUT_RDWR);
        connections.swap(state_->Connections);
    }
    for (auto& connection : connections) connection.join();
}

void FakePrinter::acceptLoop() {
    for (;;) {
        tcp::socket socket(state_->Context);
        beast::error_code ec;
        state_->Acceptor.accept(socket, ec);
        if (state_->Stopping) return;
        if (ec) continue;
        ++state_->Open;
        std::lock_guard lock(state_->Mutex);
        state_->Connections.emplace_back(serve, state_, std::move(socket));
    }
}

void FakePrinter::script(const std::string& path, Answer answer) {
    std::lock_guard lock(state_->Mutex);
    state_->Answers[path] = std::move(answer);
}

printer::Endpoint FakePrinter::endpoint(const std::string& anchorPem) const {
    return {state_->Acceptor.local_endpoint().address().to_string(), port_,
            writeTempFile("printer-ca.pem", anchorPem)};
}

std::vector<Received> FakePrinter::requests() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Requests;
}

void FakePrinter::keepBodyBytes(std::size_t size) { state_->KeptBodyBytes = size; }
void FakePrinter::verbose(bool on) { state_->Verbose = on; }

int FakePrinter::openConnections() const { return state_->Open; }
int FakePrinter::handshakes() const { return state_->Handshakes; }
int FakePrinter::resumptions() const { return state_->Resumptions; }

std::vector<std::string> FakePrinter::offeredSessions() const {
    std::lock_guard lock(state_->Mutex);
    return state_->OfferedSessions;
}

int FakePrinter::earlyCloses() const {
    std::lock_guard lock(state_->Mutex);
    return state_->EarlyCloses;
}

bool FakePrinter::waitForEarlyCloses(int count, std::chrono::milliseconds within) const {
    std::unique_lock lock(state_->Mutex);
    return state_->Closed.wait_for(lock, within, [&] { return state_->EarlyCloses >= count; });
}

}  // namespace support
