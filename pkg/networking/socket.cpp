#include "socket.h"

#include <algorithm>
#include <cstring>

namespace networking {

// How long one system wait lasts at most; false when it ran out first.
bool waitOnce(NativeSocket socket, Readiness ready, std::chrono::milliseconds within);

std::string Wait(NativeSocket socket, Readiness ready, const Limit& limit) {
    constexpr auto StopEvery = std::chrono::milliseconds(100);
    for (;;) {
        auto now = Clock::now();
        if (now >= limit.Until) return limit.TimedOut;
        auto until = limit.Stop ? std::min(limit.Until, now + StopEvery) : limit.Until;
        // Rounded up, so that a wait never ends just short of its time and spins.
        auto within = until == Clock::time_point::max()
                          ? std::chrono::milliseconds(-1)
                          : std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (waitOnce(socket, ready, within)) return {};
        if (limit.Stop) {
            if (auto stopped = limit.Stop(); !stopped.empty()) return stopped;
        }
    }
}

std::vector<Endpoint> LookUp(const std::string& host, std::uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int failed = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
        error = boost::system::error_code(failed, boost::asio::error::get_addrinfo_category())
                    .message();
        return {};
    }
    std::vector<Endpoint> endpoints;
    for (auto* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_in6)) continue;
        Endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    return endpoints;
}

}  // namespace networking
