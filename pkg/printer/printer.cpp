#include "printer.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "networking/http_client.h"

namespace printer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Headers = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Call {
    const char* Method;
    const char* Path;
    std::chrono::milliseconds Timeout;
    const char* StatusError;
    IncomingRequest* Incoming;  // the POST calls' body and content type
};

// What one exchange with the printer left behind.
struct Exchange {
    CURL* Curl = nullptr;
    long Status = 0;
    std::string Location;
    std::string Body;
    bool Stopped = false;  // headers of a non-200 final answer seen; its body is not read
    IncomingRequest* Upload = nullptr;
    std::string UploadError;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.size() > 9 && curl_strnequal(line.data(), "Location:", 9)) {
        auto value = line.substr(9);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r\n");
        exchange.Location =
            first == value.npos ? "" : std::string(value.substr(first, last - first + 1));
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(exchange.Curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) {
            exchange.Location.clear();  // an interim answer; the real one follows
        } else if (status != 200) {
            exchange.Status = status;
            exchange.Stopped = true;
            return 0;  // ends the transfer before the body
        }
    }
    return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->Body.append(data, size * count);
    return size * count;
}

std::size_t onUpload(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    auto read = exchange.Upload->ReadBody(data, size * count);
    if (!read.Error.empty()) {
        exchange.UploadError = read.Error;
        return CURL_READFUNC_ABORT;
    }
    return read.Count;
}

std::string curlError(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] != '\0') text.append(": ").append(detail);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The absolute address that location names, relative to base; empty when it names none
// that can be followed.
std::string resolve(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    char* text = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return "";
    }
    std::string resolved = text;
    curl_free(text);
    return resolved;
}

bool isHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

PrinterReply failure(std::string error) { return {"", 0, std::move(error)}; }

PrinterReply perform(const Endpoint& printer, const Adapter& adapterAddress, const Call& call) {
    auto deadline = Clock::now() + call.Timeout;
    auto client = networking::GetHTTPClient(adapterAddress, call.Timeout, printer.TrustAnchorFile);
    if (!client.Handle) return failure(client.Error);
    CURL* curl = client.Handle.get();

    // Only what the printer needs: libcurl's own "Accept" and "Expect" go, and a POST
    // carries the browser's content type, sent empty when there was none.
    Headers headers(curl_slist_append(nullptr, "Accept:"));
    curl_slist_append(headers.get(), "Expect:");
    if (call.Incoming) {
        auto type = call.Incoming->ContentType();
        curl_slist_append(headers.get(),
                          type.empty() ? "Content-Type;" : ("Content-Type: " + type).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    std::string method = call.Method;
    bool withBody = call.Incoming && call.Incoming->HasBody();
    std::string url = "https://" + printer.Host + ":" + std::to_string(printer.Port) + call.Path;
    std::string referer;
    char detail[CURL_ERROR_SIZE];
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

    for (int redirects = 0;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return failure(curlError(CURLE_OPERATION_TIMEDOUT, ""));
        Exchange exchange;
        exchange.Curl = curl;
        exchange.Upload = call.Incoming;
        detail[0] = '\0';
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(curl, CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());
        if (method == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (withBody) {
            // Streamed as it arrives; with no length given, libcurl sends it chunked.
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUpload);
            curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
        } else {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
        }
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

        CURLcode code = curl_easy_perform(curl);
        if (!exchange.Stopped) {
            if (code == CURLE_ABORTED_BY_CALLBACK && !exchange.UploadError.empty()) {
                return failure(exchange.UploadError);
            }
            if (code != CURLE_OK) return failure(curlError(code, detail));
            return {std::move(exchange.Body), 200, ""};
        }

        long status = exchange.Status;
        bool repeatsMethod = status == 307 || status == 308;
        // A streamed body cannot be sent a second time: that answer is the final one.
        if (!isRedirect(status) || exchange.Location.empty() || (repeatsMethod && withBody)) {
            return failure(call.StatusError);
        }
        if (++redirects >= 10) return failure("stopped after 10 redirects");
        auto next = resolve(url, exchange.Location);
        if (!isHttps(next) && next.rfind("http://", 0) != 0) {
            return failure("cannot follow the redirect to \"" + exchange.Location + "\"");
        }
        // None from HTTPS to plain HTTP.
        referer = isHttps(url) && !isHttps(next) ? "" : url;
        if (!repeatsMethod) {
            method = "GET";
            withBody = false;
        }
        url = next;
    }
}

}  // namespace

PrinterReply GetState(const Endpoint& printer, const Adapter& adapterAddress) {
    return perform(printer, adapterAddress,
                   {"GET", "/state", 4s, "failed to get printer state", nullptr});
}

PrinterReply SendCommands(const Endpoint& printer, const Adapter& adapterAddress,
                          IncomingRequest& request) {
    return perform(printer, adapterAddress,
                   {"POST", "/commands", 60s, "failed to get printer response", &request});
}

PrinterReply SendFile(const Endpoint& printer, const Adapter& adapterAddress,
                      IncomingRequest& request) {
    return perform(printer, adapterAddress,
                   {"POST", "/file", 60s, "failed to get printer response", &request});
}

PrinterReply GetLogs(const Endpoint& printer, const Adapter& adapterAddress,
                     IncomingRequest& request) {
    return perform(printer, adapterAddress,
                   {"POST", "/logs/read", 60s, "failed to get printer response", &request});
}

}  // namespace printer
