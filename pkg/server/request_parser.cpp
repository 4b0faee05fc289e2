#include "request_parser.h"

namespace server {

namespace beast = boost::beast;

RequestParser::RequestParser() : body_(message_.base(), message_.body()) {
    header_limit(HeadLimit);
    // Bodies are streamed to the printer, never held whole, so no size limit applies.
    body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb method, beast::string_view methodText,
                                    beast::string_view target, int version, beast::error_code&) {
    message_.target(target);
    if (method != http::verb::unknown) {
        message_.method(method);
    } else {
        message_.method_string(methodText);
    }
    message_.version(version);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText,
                                  beast::string_view value, beast::error_code& ec) {
    if (!is_header_done()) {
        if (++fields_ > HeadFieldLimit) {
            ec = http::error::header_limit;
            return;
        }
        message_.insert(name, nameText, value);
        return;
    }
    // At least the bytes the field took: its name, the colon and the line's end.
    trailerBytes_ += nameText.size() + value.size() + 3;
    if (trailerBytes_ > HeadLimit) ec = http::error::header_limit;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code& ec) {
    body_.init(length, ec);
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
    return body_.put(boost::asio::buffer(body.data(), body.size()), ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                                         beast::error_code& ec) {
    if (extensions.size() > HeadLimit) ec = http::error::bad_chunk_extension;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code& ec) {
    return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(beast::error_code& ec) { body_.finish(ec); }

}  // namespace server
