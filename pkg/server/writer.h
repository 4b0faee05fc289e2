#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "networking/socket.h"
#include "printer/printer.h"
#include "request.h"

namespace server {

// Sends a whole response, head and body in one write, within a deadline: a browser that does
// not take it holds only its own connection, and that not for long. Empty, or why it failed.
std::string sendWhole(tcp::socket& socket, Response& response, std::chrono::seconds within);

// Sends a request's held response in one write. True when it went out and the connection
// carries on.
bool sendHeld(Request& request, Response& response, std::chrono::seconds within);

// The sink of an answer too large to hold, owned by the connection: the pieces it is handed go
// to the browser as they arrive, chunked, after the route's head (close-delimited to an
// HTTP/1.0 client).
class Stream final : public printer::AnswerSink {
  public:
    // head: the route's fields, as a held answer would have them.
    Stream(Request& request, Response head) : request_(request), head_(std::move(head)) {}

    std::string take(std::string_view piece, const networking::Limit& limit) override;
    // True once the head went out: the answer can only go on, or be cut short.
    bool begun() const { return begun_; }
    // Ends the answer. True when it went out whole and the connection carries on; a
    // close-delimited answer ends with the connection.
    bool end();

  private:
    Request& request_;
    Response head_;
    bool begun_ = false;
    bool chunked_ = false;
    bool keepAlive_ = false;
    networking::Limit limit_;  // the call's, for the last chunk
};

}  // namespace server
