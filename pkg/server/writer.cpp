#include "writer.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include "networking/http_head.h"

namespace server {

namespace asio = boost::asio;

std::string sendWhole(tcp::socket& socket, Response& response, std::chrono::seconds within) {
    response.prepare_payload();
    auto head = networking::head(response);
    networking::Limit limit{networking::Clock::now() + within, "the browser took too long", {}};
    return sendAll(socket, std::array{asio::buffer(head), asio::buffer(response.body())}, limit);
}

bool sendHeld(Request& request, Response& response, std::chrono::seconds within) {
    response.keep_alive(request.keepAlive());
    return sendWhole(request.socket(), response, within).empty() && response.keep_alive();
}

std::string Stream::take(std::string_view piece, const networking::Limit& limit) {
    auto bytes = asio::buffer(piece.data(), piece.size());
    // An empty chunk would end the answer.
    if (begun_) {
        if (piece.empty()) return "";
        return chunked_ ? sendAll(request_.socket(), http::make_chunk(bytes), limit)
                        : sendAll(request_.socket(), bytes, limit);
    }
    begun_ = true;
    limit_ = limit;
    // HTTP/1.0 has no chunked coding: its answer ends where the connection does.
    chunked_ = head_.version() >= 11;
    // The body is through by now: the printer call sends all of it before it reads an answer.
    keepAlive_ = chunked_ && request_.keepAlive();
    head_.chunked(chunked_);
    head_.keep_alive(keepAlive_);
    auto head = networking::head(head_);
    if (piece.empty()) return sendAll(request_.socket(), asio::buffer(head), limit);
    if (!chunked_)
        return sendAll(request_.socket(),
                       std::array<asio::const_buffer, 2>{asio::buffer(head), bytes}, limit);
    return sendAll(request_.socket(),
                   boost::beast::buffers_cat(asio::buffer(head), http::make_chunk(bytes)), limit);
}

bool Stream::end() {
    if (!chunked_) return false;
    return sendAll(request_.socket(), http::make_chunk_last(), limit_).empty() && keepAlive_;
}

}  // namespace server
