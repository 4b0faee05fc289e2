#include "bridge.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace support {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

server::StatusSetter StatusLog::setter() {
    return [this](const std::string& code, const std::string& detail) { record(code, detail); };
}

void StatusLog::record(const std::string& code, const std::string& detail) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(code, detail);
}

std::vector<std::pair<std::string, std::string>> StatusLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<std::string> StatusLog::waitFor(const std::string& code) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& [seen, detail] : calls()) {
            if (seen == code) return detail;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

Bridge startBridge(server::Server config) {
    // Tests never let a bridge reach a real network: its printer must be on loopback.
    if (config.Printer.Host != "127.0.0.1") {
        std::fprintf(stderr, "startBridge: printer %s is not on loopback\n",
                     config.Printer.Host.c_str());
        std::abort();
    }
    Bridge bridge;
    config.Port = 0;
    // The logs live as long as the process, like the bridge's threads.
    auto adapter = bridge.Adapter, serverLog = bridge.Server;
    config.SetAdapterStatus = [adapter](auto& code, auto& detail) {
        adapter->record(code, detail);
    };
    config.SetServerStatus = [serverLog](auto& code, auto& detail) {
        serverLog->record(code, detail);
    };
    std::thread(server::Start, config).detach();
    auto detail = bridge.Server->waitFor("RUNNING");
    if (detail) bridge.Port = static_cast<std::uint16_t>(std::stoi(detail->substr(8)));
    return bridge;
}

Connection::Connection(std::uint16_t port, boost::asio::ip::address at) {
    socket_.connect({at, port});
}

void Connection::send(const std::string& raw) {
    boost::asio::write(socket_, boost::asio::buffer(raw));
}

Response Connection::receive() {
    Response response;
    http::read(socket_, buffer_, response);
    return response;
}

Response request(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body, const std::string& extraHeaders) {
    Connection connection(port);
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders;
    if (!body.empty() || method == "POST")
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    return connection.request(raw);
}

}  // namespace support
