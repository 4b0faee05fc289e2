#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/server.h"

namespace support {

// Records what a StatusSetter was told, from any thread.
class StatusLog {
  public:
    server::StatusSetter setter();
    void record(const std::string& code, const std::string& detail);
    std::vector<std::pair<std::string, std::string>> calls() const;
    // Waits up to a few seconds for a call with code; its detail, or nothing.
    std::optional<std::string> waitFor(const std::string& code) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

// A bridge serving on an ephemeral loopback port for the rest of the test process.
struct Bridge {
    std::uint16_t Port = 0;
    std::shared_ptr<StatusLog> Adapter = std::make_shared<StatusLog>();
    std::shared_ptr<StatusLog> Server = std::make_shared<StatusLog>();
};
Bridge startBridge(server::Server config = {});

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A client connection to the bridge that sends requests exactly as written.
class Connection {
  public:
    explicit Connection(std::uint16_t port,
                        boost::asio::ip::address at = boost::asio::ip::address_v4::loopback());
    void send(const std::string& raw);
    Response receive();
    Response request(const std::string& raw) {
        send(raw);
        return receive();
    }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

  private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_{context_};
    boost::beast::flat_buffer buffer_;
};

// One request on a connection of its own.
Response request(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = "", const std::string& extraHeaders = "");

}  // namespace support
