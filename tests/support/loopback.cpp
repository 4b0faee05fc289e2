#include "loopback.h"

#include <boost/asio/ip/tcp.hpp>

namespace support {

std::uint16_t closedPort() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

printer::Endpoint noPrinter() { return {"127.0.0.1", closedPort(), "/nonexistent/printer-ca.pem"}; }

}  // namespace support
