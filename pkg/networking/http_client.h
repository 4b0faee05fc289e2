#pragma once

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "trust.h"

namespace networking {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StoreHandle = std::unique_ptr<X509_STORE, StoreFree>;

// A configured HTTP client, or the reason none could be made.
struct HTTPClient {
    CurlHandle Handle;
    StoreHandle Trust;  // the certificates its connections trust, kept for their lifetime
    std::string Error;
};

// A new client that shares no connection with any other, trusts only the certificates in
// trustAnchorFile (read now; its parsed form comes from trust while the bytes are the same)
// and gives up after timeout; connections start from adapterAddress when one is given.
HTTPClient GetHTTPClient(const std::optional<std::string>& adapterAddress,
                         std::chrono::milliseconds timeout, const std::string& trustAnchorFile,
                         TrustCache& trust);

}  // namespace networking
