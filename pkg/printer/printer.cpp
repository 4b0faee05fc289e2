#include "printer.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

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

struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// A streamed answer waits for the browser in a queue of at most about this size.
constexpr std::size_t QueueLimit = 1 << 20;
// How often a call looks whether its browser is still there.
constexpr auto HangUpCheck = 100ms;

struct Call {
    const char* Method;
    const char* Path;
    std::chrono::milliseconds Timeout;
    const char* StatusError;
    IncomingRequest* Incoming;  // the POST calls' body and content type
    Browser* Waiting;           // who waits for the answer and takes it as it arrives, if large
};

// What one exchange with the printer left behind.
struct Exchange {
    CURL* Curl = nullptr;
    Clock::time_point Deadline;
    long Status = 0;
    std::string Location;
    std::string Body;
    bool Stopped = false;  // headers of a non-200 final answer seen; its body is not read
    IncomingRequest* Upload = nullptr;
    std::string UploadError;
    Browser* Waiting = nullptr;  // where an answer too large to hold goes; none refuses it
    bool Streaming = false;
    bool Paused = false;  // until the browser has taken some of the queue
    std::string BodyError;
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

// Holds the answer up to the limit; beyond it the answer streams, held part first, or the
// call fails. The clock is read here too, since a small input can inflate without end.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::size_t length = size * count;
    if (Clock::now() >= exchange.Deadline) {
        exchange.BodyError = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
        return 0;
    }
    if (exchange.Streaming) {
        if (exchange.Waiting->Queued() >= QueueLimit) {
            exchange.Paused = true;
            return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this piece and offers it again
        }
        exchange.Waiting->Queue(std::string(data, length));
        return length;
    }
    if (exchange.Body.size() + length > HeldAnswerLimit) {
        if (!exchange.Waiting) {
            exchange.BodyError = "the printer's answer is larger than " +
                                 std::to_string(HeldAnswerLimit >> 20) + " MiB";
            return 0;
        }
        exchange.Streaming = true;
        exchange.Body.append(data, length);
        exchange.Waiting->Queue(std::exchange(exchange.Body, {}));
        return length;
    }
    exchange.Body.append(data, length);
    return length;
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

// How a transfer ended: libcurl's result, or why the bridge ended it first.
struct Transfer {
    CURLcode Code = CURLE_OK;
    std::string Error;
};

// Runs one exchange to its end, passing a streamed answer on as fast as the browser takes
// it; gives up as soon as the browser hangs up or the time is out.
Transfer run(CURL* curl, Exchange& exchange) {
    Browser* browser = exchange.Waiting;
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
        return {CURLE_FAILED_INIT, ""};
    }
    // Leaves the multi handle before it is cleaned up; that closes the printer connection.
    struct Attached {
        CURLM* Multi;
        CURL* Easy;
        ~Attached() { curl_multi_remove_handle(Multi, Easy); }
    } attached{multi.get(), curl};

    auto nextCheck = Clock::now() + HangUpCheck;
    bool running = true;
    for (;;) {
        if (running) {
            int active = 0;
            if (curl_multi_perform(multi.get(), &active) != CURLM_OK)
                return {CURLE_FAILED_INIT, ""};
            if (active == 0) {
                running = false;
                CURLcode code = CURLE_OK;
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                    if (message->msg == CURLMSG_DONE) code = message->data.result;
                }
                if (code != CURLE_OK || !exchange.Streaming) return {code, ""};
                browser->End();
            }
        }
        if (exchange.Streaming) {
            if (auto failed = browser->Send(); !failed.empty()) {
                return {CURLE_OK, "the browser went away: " + failed};
            }
            if (!running && browser->Queued() == 0) return {};
            if (exchange.Paused && browser->Queued() < QueueLimit) {
                exchange.Paused = false;
                curl_easy_pause(curl, CURLPAUSE_CONT);
            }
        }
        auto now = Clock::now();
        if (now >= exchange.Deadline) return {CURLE_OPERATION_TIMEDOUT, ""};
        if (browser && now >= nextCheck) {
            if (browser->Gone()) return {CURLE_OK, "the browser went away"};
            nextCheck = now + HangUpCheck;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<Clock::duration>(HangUpCheck, exchange.Deadline - now));
        // With answer bytes queued, a browser that can take more wakes the loop too.
        bool toBrowser = exchange.Streaming && browser->Queued() > 0;
        curl_waitfd socket{toBrowser ? static_cast<curl_socket_t>(browser->Socket()) : 0,
                           CURL_WAIT_POLLOUT, 0};
        curl_multi_poll(multi.get(), toBrowser ? &socket : nullptr, toBrowser ? 1 : 0,
                        static_cast<int>(wait.count()) + 1, nullptr);
    }
}

PrinterReply perform(const Endpoint& printer, const Adapter& adapterAddress, const Call& call) {
    auto deadline = Clock::now() + call.Timeout;
    auto client = networking::GetHTTPClient(adapterAddress, call.Timeout, printer.TrustAnchorFile,
                                            *printer.Trust);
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
        exchange.Deadline = deadline;
        exchange.Upload = call.Incoming;
        exchange.Waiting = call.Waiting;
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

        auto [code, ended] = run(curl, exchange);
        if (!ended.empty()) return failure(ended);
        if (!exchange.Stopped) {
            if (code == CURLE_ABORTED_BY_CALLBACK && !exchange.UploadError.empty()) {
                return failure(exchange.UploadError);
            }
            if (code == CURLE_WRITE_ERROR && !exchange.BodyError.empty()) {
                return failure(exchange.BodyError);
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
    // Not tied to the browser: the window shows the outcome even when the browser has left.
    // The serial number needs the whole body, so an answer too large to hold fails.
    return perform(printer, adapterAddress,
                   {"GET", "/state", 4s, "failed to get printer state", nullptr, nullptr});
}

PrinterReply SendCommands(const Endpoint& printer, const Adapter& adapterAddress,
                          IncomingRequest& request, Browser* browser) {
    return perform(printer, adapterAddress,
                   {"POST", "/commands", 60s, "failed to get printer response", &request, browser});
}

PrinterReply SendFile(const Endpoint& printer, const Adapter& adapterAddress,
                      IncomingRequest& request, Browser* browser) {
    return perform(printer, adapterAddress,
                   {"POST", "/file", 60s, "failed to get printer response", &request, browser});
}

PrinterReply GetLogs(const Endpoint& printer, const Adapter& adapterAddress,
                     IncomingRequest& request, Browser* browser) {
    return perform(
        printer, adapterAddress,
        {"POST", "/logs/read", 60s, "failed to get printer response", &request, browser});
}

}  // namespace printer
