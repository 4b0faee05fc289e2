#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace networking {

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
