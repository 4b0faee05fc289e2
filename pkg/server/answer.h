#pragma once

#include <string>
#include <string_view>

#include "networking/socket.h"
#include "printer/printer.h"
#include "request.h"

namespace server {

// Where a forwarded call's answer goes once it is too large to hold: to the browser as it
// arrives, chunked, after the route's head.
class Answer final : public printer::AnswerSink {
  public:
    // head: the fields a reply to the request would carry.
    Answer(Request& request, const Response& head) : request_(request), head_(head) {}

    std::string Take(std::string_view piece, const networking::Limit& limit) override;

    // True once the head went out: the route cannot reply any more.
    bool Streaming() const { return streaming_; }
    // Ends a streamed answer. True when it went out whole and the connection can carry on.
    bool End();

  private:
    // Sends before (the head, the first time) and then piece as one chunk, if it has any bytes.
    std::string send(const std::string& before, std::string_view piece);

    Request& request_;
    const Response& head_;
    bool streaming_ = false;
    bool keepAlive_ = false;
    networking::Limit limit_;  // the call's, for the last chunk
};

}  // namespace server
