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
std::string SendWhole(tcp::socket& socket, Response& response, std::chrono::seconds within);

// The one writer of the browser's side of a request, owned by its connection: a held response
// in one write, or a forwarded answer too large to hold as it arrives, chunked, after the
// route's head (close-delimited to an HTTP/1.0 client).
class Writer final : public printer::AnswerSink {
  public:
    // sendWithin: how long a browser may take to take a held response.
    Writer(Request& request, std::chrono::seconds sendWithin)
        : request_(request), sendWithin_(sendWithin) {}

    // A held response. True when it went out and the connection carries on.
    bool Write(Response& response);

    // The head a streamed answer carries: the route's fields, as a held answer would have.
    void StreamAs(Response head) { head_ = std::move(head); }
    std::string Take(std::string_view piece, const networking::Limit& limit) override;
    // True once the head went out: the route cannot reply any more.
    bool Streaming() const { return streaming_; }
    // Ends a streamed answer. True when it went out whole and the connection carries on;
    // a close-delimited answer ends with the connection.
    bool End();

  private:
    Request& request_;
    std::chrono::seconds sendWithin_;
    Response head_;
    bool streaming_ = false;
    bool chunked_ = false;
    bool keepAlive_ = false;
    networking::Limit limit_;  // the call's, for the last chunk
};

}  // namespace server
