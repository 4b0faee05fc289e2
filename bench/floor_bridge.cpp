// The least that a bridge on this stack can cost, as a yardstick for the bridge in the
// side-by-side bench: a blocking thread per connection, a fixed answer to OPTIONS, and for every
// other request one call on a fresh TLS connection to the printer (floor_printer.h), with the
// anchor parsed once at start. No logging, no window, no routes, no limits, no streaming: the
// request body and the printer's answer are held whole, so it is no bridge to ship.
//
// Listens on 127.0.0.1:8000 and forwards to https://10.42.0.1:8000, trusting
// ./printer-ca.pem. Run it only where the harness runs the bridge (its namespaces):
//   bench/sidebyside/run.sh --bridge build/bench/floor_bridge_shared_context --only P1,P2,P4
// It calls the printer through OpenSSL with one SSL_CTX made at start.
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "floor_printer.h"

namespace {

constexpr std::string_view cors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS, PUT, DELETE\r\n"
    "Access-Control-Allow-Headers: Accept, Content-Type, Content-Length, Accept-Encoding, "
    "Authorization,X-CSRF-Token\r\n"
    "Access-Control-Expose-Headers: Authorization\r\n";

// More of the request into in; false once the browser has gone.
bool fill(int fd, std::string& in) {
    char piece[1 << 16];
    auto got = recv(fd, piece, sizeof piece, 0);
    if (got <= 0) return false;
    in.append(piece, static_cast<std::size_t>(got));
    return true;
}

// Where the value of the header field that starts with `field` begins; null without one.
const char* fieldValue(std::string_view head, std::string_view field) {
    for (std::size_t at = head.find("\r\n"); at != head.npos; at = head.find("\r\n", at + 2)) {
        if (head.size() - at - 2 >= field.size() &&
            strncasecmp(head.data() + at + 2, field.data(), field.size()) == 0) {
            return head.data() + at + 2 + field.size();
        }
    }
    return nullptr;
}

// The body after the head that ends at start, Content-Length or chunked; where the next
// request begins in `end`. False when the browser left first.
bool readBody(int fd, std::string& in, std::size_t start, std::string& body, std::size_t& end) {
    std::string_view head(in.data(), start);
    if (!fieldValue(head, "Transfer-Encoding: chunked")) {
        const char* length = fieldValue(head, "Content-Length:");
        std::size_t size = length ? std::strtoul(length, nullptr, 10) : 0;
        while (in.size() < start + size) {
            if (!fill(fd, in)) return false;
        }
        body = in.substr(start, size);
        end = start + size;
        return true;
    }
    for (std::size_t at = start;;) {
        std::size_t line;
        while ((line = in.find("\r\n", at)) == in.npos) {
            if (!fill(fd, in)) return false;
        }
        std::size_t size = std::strtoul(in.c_str() + at, nullptr, 16), from = line + 2;
        while (in.size() < from + size + 2) {
            if (!fill(fd, in)) return false;
        }
        if (size == 0) {
            end = from + 2;
            return true;
        }
        body.append(in, from, size);
        at = from + size + 2;
    }
}

std::string forward(const std::string& method, const std::string& path, const std::string& body) {
    auto answer = callPrinter(method, path, body);
    return "HTTP/1.1 " + std::to_string(answer.Status) + " OK\r\n" + std::string(cors) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(answer.Body.size()) +
           "\r\n\r\n" + answer.Body;
}

void serve(int fd) {
    Descriptor connection{fd};
    std::string in;
    for (;;) {
        std::size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == in.npos) {
            if (!fill(fd, in)) return;
        }
        std::string method = in.substr(0, in.find(' '));
        std::size_t pathAt = method.size() + 1;
        std::string path = in.substr(pathAt, in.find(' ', pathAt) - pathAt);
        std::string body;
        std::size_t next = headEnd + 4;
        if (method != "OPTIONS" && method != "GET" && !readBody(fd, in, next, body, next)) return;
        std::string reply = method == "OPTIONS" ? "HTTP/1.1 200 OK\r\n" + std::string(cors) +
                                                      "Content-Length: 0\r\n\r\n"
                                                : forward(method, path, body);
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        in.erase(0, next);
    }
}

}  // namespace

int main() {
    FILE* file = std::fopen("printer-ca.pem", "r");
    if (!file) return 1;
    X509_STORE* anchor = X509_STORE_new();  // read-only once made, shared by every call
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(anchor, certificate);
        X509_free(certificate);
    }
    std::fclose(file);
    startPrinterSide(anchor);

    int listener = socket(AF_INET, SOCK_STREAM, 0), on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(8000);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 1;
    if (listen(listener, 4096) != 0) return 1;
    for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection >= 0) std::thread(serve, connection).detach();
    }
}
