#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <vector>

#include "connections/parking.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connections queued on both listeners before any thread waits: threads back from their
// connections take them from each listener in turn, so a queue on one keeps none waiting on
// the other.
TEST(Parking, ReturningThreadsTakeFromEachListenerInTurn) {
    asio::io_context context;
    std::vector<tcp::acceptor> listeners;
    std::array<unsigned short, 2> ports{};
    for (auto& port : ports) {
        auto& listener =
            listeners.emplace_back(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = listener.local_endpoint().port();
    }
    connections::Parking parked(std::move(listeners));
    ASSERT_TRUE(parked);

    std::vector<tcp::socket> browsers;
    for (int i = 0; i < 4; ++i) {
        for (auto port : ports) {
            browsers.emplace_back(context).connect({asio::ip::address_v4::loopback(), port});
        }
    }
    std::map<unsigned short, int> taken;
    for (int i = 0; i < 4; ++i) {
        auto connection = parked.wait(false);
        ASSERT_TRUE(connection);
        ++taken[connection->local_endpoint().port()];
    }
    EXPECT_EQ(taken[ports[0]], 2);
    EXPECT_EQ(taken[ports[1]], 2);
}

}  // namespace
