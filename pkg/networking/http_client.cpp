#include "http_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace networking {

namespace {

// The anchor's bytes, once it is known to hold at least one certificate.
std::optional<std::string> readTrustAnchor(const std::string& file, std::string& error) {
    // The name is UTF-8; through a path it opens on Windows too, whatever the code page.
    std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())),
                     std::ios::binary);
    if (!in) {
        error = "trust anchor " + file + ": cannot be opened";
        return std::nullopt;
    }
    std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (pem.empty()) {
        error = "trust anchor " + file + ": is empty";
        return std::nullopt;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!certificate) {
        ERR_clear_error();  // leave no stale error for the TLS code on this thread
        error = "trust anchor " + file + ": holds no PEM certificate";
        return std::nullopt;
    }
    return pem;
}

}  // namespace

HTTPClient GetHTTPClient(const std::optional<std::string>& adapterAddress,
                         std::chrono::milliseconds timeout, const std::string& trustAnchorFile) {
    // curl's global set-up is not thread-safe, and an easy handle made first would do it.
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    HTTPClient client;
    if (!curlReady) {
        client.Error = "cannot initialise the HTTP client library";
        return client;
    }
    auto anchor = readTrustAnchor(trustAnchorFile, client.Error);
    if (!anchor) return client;
    client.Handle.reset(curl_easy_init());
    CURL* curl = client.Handle.get();
    if (!curl) {
        client.Error = "cannot create an HTTP client";
        return client;
    }
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // signals cannot be used across threads
    // An empty proxy wins over the proxy variables of the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // A connection of its own, closed when its transfer ends.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (adapterAddress) {
        curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + *adapterAddress).c_str());
    }
    // The anchor replaces the system's roots altogether, the CA folder included. Partial
    // chains stay allowed, so the printer's own certificate can be the anchor; the
    // certificate's names are not checked against the address.
    curl_blob blob{anchor->data(), anchor->size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // Nothing older than TLS 1.2, whatever a device (or an impostor) offers.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "korrin-client/1.0.17");
    return client;
}

}  // namespace networking
