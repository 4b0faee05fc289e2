// The printer side through libcurl: an easy handle per call, which makes an SSL_CTX per call.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>

#include "floor_printer.h"

namespace {

X509_STORE* trusted = nullptr;

struct EasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

CURLcode useAnchor(CURL*, void* tls, void*) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(tls), trusted);
    return CURLE_OK;
}

}  // namespace

void startPrinterSide(X509_STORE* anchor) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    trusted = anchor;
}

PrinterAnswer callPrinter(const std::string& method, const std::string& path, const std::string& body) {
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    PrinterAnswer answer;
    std::string url = "https://10.42.0.1:8000" + path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_FUNCTION, useAnchor);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.Body);
    if (method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (curl_easy_perform(curl.get()) == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.Status);
    } else {
        answer = {};
    }
    return answer;
}
