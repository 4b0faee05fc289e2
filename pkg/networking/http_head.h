#pragma once

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace networking {

// The start line and the fields of a message as one block, to go out with the body in one
// write: a fraction of the cost of Beast's serializer, which spends a buffer on every field.
// The one writer of HTTP heads, for the printer's requests and the browser's answers alike.
std::string head(const boost::beast::http::request_header<>& request);
std::string head(const boost::beast::http::response_header<>& response);

// The printer's side of chunked framing: the line that opens a chunk of size bytes, and the
// chunk that ends a body. The upload writes them around each piece where it was read in, so
// that a chunk is one TLS write; the browser's side gathers Beast's chunk buffers instead.
std::string chunkLine(std::size_t size);
inline constexpr std::string_view LastChunk = "0\r\n\r\n";

}  // namespace networking
