#include "http_head.h"

#include <charconv>

namespace networking {

namespace http = boost::beast::http;

namespace {

std::string version(unsigned number) {
    return "HTTP/" + std::to_string(number / 10) + "." + std::to_string(number % 10);
}

std::string withFields(std::string line, const http::fields& fields) {
    for (const auto& field : fields) {
        line.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    return line.append("\r\n");
}

}  // namespace

std::string head(const http::request_header<>& request) {
    return withFields(std::string(request.method_string()) + " " + std::string(request.target()) +
                          " " + version(request.version()) + "\r\n",
                      request);
}

std::string head(const http::response_header<>& response) {
    return withFields(version(response.version()) + " " + std::to_string(response.result_int()) +
                          " " + std::string(response.reason()) + "\r\n",
                      response);
}

std::string chunkLine(std::size_t size) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
    return std::string(digits, end).append("\r\n");
}

}  // namespace networking
