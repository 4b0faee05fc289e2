#include "writer.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include "networking/http_head.h"

namespace server {

namespace asio = boost::asio;

std::string SendWhole(tcp::socket& socket, Response& response) {
    response.prepare_payload();
    auto head = networking::Head(response);
    return Send(socket, std::array{asio::buffer(head), asio::buffer(response.body())}, {});
}

bool Writer::Write(Response& response) {
    response.keep_alive(request_.KeepAlive());
    return SendWhole(request_.Socket(), response).empty() && response.keep_alive();
}

std::string Writer::Take(std::string_view piece, const networking::Limit& limit) {
    // An empty chunk would end the answer.
    auto chunk = [&] { return http::make_chunk(asio::buffer(piece.data(), piece.size())); };
    if (streaming_) return piece.empty() ? "" : Send(request_.Socket(), chunk(), limit);
    streaming_ = true;
    limit_ = limit;
    head_.chunked(true);
    // The body is through by now: the printer call sends all of it before it reads an answer.
    keepAlive_ = request_.KeepAlive();
    head_.keep_alive(keepAlive_);
    auto head = networking::Head(head_);
    if (piece.empty()) return Send(request_.Socket(), asio::buffer(head), limit);
    return Send(request_.Socket(), boost::beast::buffers_cat(asio::buffer(head), chunk()), limit);
}

bool Writer::End() {
    return Send(request_.Socket(), http::make_chunk_last(), limit_).empty() && keepAlive_;
}

}  // namespace server
