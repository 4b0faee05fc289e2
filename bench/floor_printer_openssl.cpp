// The printer side through OpenSSL directly: one SSL_CTX, made at start and shared read-only
// by every call, with no session cache and no tickets; an SSL object per call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "floor_printer.h"

namespace {

SSL_CTX* context = nullptr;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The body of a whole HTTP/1.1 answer: as it stands, or de-chunked.
std::string bodyOf(const std::string& answer, std::size_t start) {
    if (answer.find("Transfer-Encoding: chunked") > start) return answer.substr(start);
    std::string body;
    for (std::size_t at = start; at < answer.size();) {
        std::size_t line = answer.find("\r\n", at);
        if (line == answer.npos) break;
        std::size_t size = std::strtoul(answer.c_str() + at, nullptr, 16);
        if (size == 0) break;
        body.append(answer, line + 2, size);
        at = line + 2 + size + 2;
    }
    return body;
}

}  // namespace

void startPrinterSide(X509_STORE* anchor) {
    context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_security_level(context, 2);
    SSL_CTX_set1_cert_store(context, anchor);
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
}

PrinterAnswer callPrinter(const std::string& method, const std::string& path, const std::string& body) {
    Descriptor tcp{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in printer{};
    printer.sin_family = AF_INET;
    printer.sin_port = htons(8000);
    inet_pton(AF_INET, "10.42.0.1", &printer.sin_addr);
    if (connect(tcp.fd, reinterpret_cast<sockaddr*>(&printer), sizeof printer) != 0) return {};
    std::unique_ptr<SSL, SslFree> tls(SSL_new(context));
    SSL_set_fd(tls.get(), tcp.fd);
    if (SSL_connect(tls.get()) != 1) return {};
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 10.42.0.1:8000\r\nConnection: close\r\n";
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (SSL_write(tls.get(), request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::string answer;
    char piece[1 << 16];
    for (int got; (got = SSL_read(tls.get(), piece, sizeof piece)) > 0;) answer.append(piece, got);
    std::size_t headEnd = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == answer.npos) return {};
    return {std::strtol(answer.c_str() + 9, nullptr, 10), bodyOf(answer, headEnd + 4)};
}
