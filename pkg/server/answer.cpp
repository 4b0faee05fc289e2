#include "answer.h"

#include <array>
#include <boost/asio/buffer.hpp>

#include "networking/http_head.h"

namespace server {

namespace asio = boost::asio;

std::string Answer::Take(std::string_view piece, const networking::Limit& limit) {
    if (streaming_) return send({}, piece);
    streaming_ = true;
    limit_ = limit;
    // The route's headers, as a held answer would have had them.
    Response head = head_;
    head.result(http::status::ok);
    head.set(http::field::content_type, "application/json");
    head.chunked(true);
    // The body is through by now: the printer call sends all of it before it reads an answer.
    keepAlive_ = request_.KeepAlive();
    head.keep_alive(keepAlive_);
    return send(networking::Head(head), piece);
}

bool Answer::End() { return send(std::string(networking::LastChunk), {}).empty() && keepAlive_; }

std::string Answer::send(const std::string& before, std::string_view piece) {
    // An empty chunk would end the answer.
    auto line = piece.empty() ? std::string() : networking::ChunkLine(piece.size());
    std::string_view end = piece.empty() ? "" : "\r\n";
    return Send(request_.Socket(),
                std::array<asio::const_buffer, 4>{asio::buffer(before), asio::buffer(line),
                                                  asio::buffer(piece.data(), piece.size()),
                                                  asio::buffer(end.data(), end.size())},
                limit_);
}

}  // namespace server
