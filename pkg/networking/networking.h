#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace networking {

// Interface name to the texts of its IPv4-bearing addresses ("192.168.1.20/24", or a bare
// address for one that the system gives without prefix).
using InterfaceAddresses = std::map<std::string, std::vector<std::string>>;

// How interface discovery is reached, so callers can be given another enumeration.
using Discovery = std::function<InterfaceAddresses()>;

// One interface as the operating system lists it; no addresses when their query failed.
struct RawInterface {
    std::string Name;
    std::optional<std::vector<std::string>> Addresses;
};

InterfaceAddresses GetValidInterfaces();

// The operating system's interfaces in its order; nothing when the enumeration fails.
std::optional<std::vector<RawInterface>> enumerateInterfaces();

// Keeps the interfaces with at least one IPv4-bearing address, and only those addresses.
InterfaceAddresses selectInterfaces(const std::optional<std::vector<RawInterface>>& raw);

// The leftmost IPv4 address written in text, or the empty text.
std::string findIPv4(std::string_view text);

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// A configured HTTP client, or the reason none could be made.
struct HTTPClient {
    CurlHandle Handle;
    std::string Error;
};

// A new client that shares nothing with any other, trusts only the certificates in
// trustAnchorFile and gives up after timeout; connections start from adapterAddress when
// one is given.
HTTPClient GetHTTPClient(const std::optional<std::string>& adapterAddress,
                         std::chrono::milliseconds timeout, const std::string& trustAnchorFile);

}  // namespace networking
