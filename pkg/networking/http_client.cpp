#include "http_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace networking {

namespace {

// The anchor's bytes, or nothing when it cannot be read.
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
    return pem;
}

// A store of every certificate in pem; none when it holds no certificate.
StoreHandle parseTrustAnchor(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    StoreHandle store(X509_STORE_new());
    if (!bio || !store) return nullptr;
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store.get(), certificate) == 1;
        X509_free(certificate);
    }
    ERR_clear_error();  // the end of the file reads as an error; leave none for the TLS code
    if (added == 0) return nullptr;
    // Partial chains are allowed, so the printer's own certificate can be the anchor.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    return store;
}

// Hands the connection's TLS context the anchor's store in place of its own, and sets the
// security level in code: no RSA or DH key under 2048 bits, no SHA-1 signature. A system's
// OpenSSL configuration may set it too (Debian's does), but the Windows program reads none,
// and both builds must trust alike.
CURLcode useTrustAnchor(CURL*, void* tls, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(tls), static_cast<X509_STORE*>(store));
    SSL_CTX_set_security_level(static_cast<SSL_CTX*>(tls), 2);
    return CURLE_OK;
}

}  // namespace

class TrustCache {
  public:
    // A reference to the store for these bytes, parsed again only when they changed.
    StoreHandle Get(const std::string& pem) {
        std::lock_guard lock(mutex_);
        if (!store_ || pem != pem_) {
            store_ = parseTrustAnchor(pem);
            pem_ = store_ ? pem : std::string();
        }
        if (!store_ || X509_STORE_up_ref(store_.get()) != 1) return nullptr;
        return StoreHandle(store_.get());
    }

  private:
    std::mutex mutex_;
    std::string pem_;
    StoreHandle store_;  // read-only once made: every TLS context shares it
};

std::shared_ptr<TrustCache> NewTrustCache() { return std::make_shared<TrustCache>(); }

HTTPClient GetHTTPClient(const std::optional<std::string>& adapterAddress,
                         std::chrono::milliseconds timeout, const std::string& trustAnchorFile,
                         TrustCache& trust) {
    // curl's global set-up is not thread-safe, and an easy handle made first would do it.
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    HTTPClient client;
    if (!curlReady) {
        client.Error = "cannot initialise the HTTP client library";
        return client;
    }
    auto anchor = readTrustAnchor(trustAnchorFile, client.Error);
    if (!anchor) return client;
    client.Trust = trust.Get(*anchor);
    if (!client.Trust) {
        client.Error = "trust anchor " + trustAnchorFile + ": holds no PEM certificate";
        return client;
    }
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
    // The anchor replaces the system's roots altogether, the CA folder included; the
    // certificate's names are not checked against the address.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, useTrustAnchor);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, client.Trust.get());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // Nothing older than TLS 1.2, whatever a device (or an impostor) offers.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Fewer, larger pieces for a large upload: the default is 64 KiB.
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L << 10);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "korrin-client/1.0.17");
    return client;
}

}  // namespace networking
