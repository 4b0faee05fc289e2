// The printer calls over real TLS against the fake printer on loopback.
#include "printer/printer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "fake_printer/fake_printer.h"
#include "networking/trust.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using support::Answer;
using support::FakePrinter;
using support::pki;

// A browser request with a body held in memory, handed over in small pieces.
class Upload final : public printer::IncomingRequest {
  public:
    Upload(std::string contentType, std::string body, bool declared = true)
        : contentType_(std::move(contentType)), body_(std::move(body)), declared_(declared) {}
    std::string contentType() const override { return contentType_; }
    bool hasBody() const override { return declared_ && !body_.empty(); }
    Read readBody(char* data, std::size_t size, const networking::Limit&) override {
        std::size_t count = std::min({size, body_.size() - at_, std::size_t(1000)});
        std::copy_n(body_.data() + at_, count, data);
        at_ += count;
        return {count, {}};
    }

  private:
    std::string contentType_, body_;
    bool declared_;
    std::size_t at_ = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Trust {
    const char* Name;
    support::Credential Identity;
    std::string Chain;
    std::string Anchor;
    bool Accepted;
};

TEST(PrinterTrust, OnlyTheConfiguredAnchorIsTrusted) {
    const auto& p = pki();
    const std::vector<Trust> cases = {
        {"leaf with its intermediate, root anchor", p.Leaf, p.Intermediate.Certificate,
         p.Root.Certificate, true},
        {"leaf issued by the root", p.DirectLeaf, "", p.Root.Certificate, true},
        {"intermediate as the anchor", p.Leaf, "", p.Intermediate.Certificate, true},
        {"the printer's own certificate as anchor", p.SelfSigned, "", p.SelfSigned.Certificate,
         true},
        {"an issued leaf as anchor", p.DirectLeaf, "", p.DirectLeaf.Certificate, true},
        {"anchor file with two authorities", p.UnrelatedLeaf, "",
         p.Root.Certificate + p.Unrelated.Certificate, true},
        {"leaf without the intermediate it needs", p.Leaf, "", p.Root.Certificate, false},
        {"another authority's leaf", p.UnrelatedLeaf, "", p.Root.Certificate, false},
        {"a self-signed leaf", p.SelfSigned, "", p.Root.Certificate, false},
        {"an expired leaf", p.Expired, "", p.Root.Certificate, false},
        {"an RSA-2048 leaf", p.RsaLeaf, p.Intermediate.Certificate, p.Root.Certificate, true},
        {"an RSA-1024 leaf", p.Rsa1024Leaf, p.Intermediate.Certificate, p.Root.Certificate, false},
        {"a SHA-1-signed leaf", p.Sha1Leaf, p.Intermediate.Certificate, p.Root.Certificate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FakePrinter printer(c.Identity, c.Chain);
        printer.script("/state", {200, R"({"state":{"serialNumber":"S1"}})"});
        auto result = printer::GetState(printer.endpoint(c.Anchor), std::nullopt);
        EXPECT_EQ(bool(result), c.Accepted) << result.Error;
        EXPECT_EQ(printer.handshakes(), 1);
        // Refused before anything is sent.
        EXPECT_EQ(printer.requests().size(), c.Accepted ? 1u : 0u);
        if (!c.Accepted) {
            EXPECT_EQ(result.StatusCode, 0);
        }
    }
}

TEST(PrinterTrust, APrinterOfferingOnlyTlsOlderThan12IsRefused) {
    const auto& p = pki();
    for (auto [version, accepted] :
         {std::pair{TLS1_VERSION, false}, std::pair{TLS1_1_VERSION, false},
          std::pair{TLS1_2_VERSION, true}}) {
        SCOPED_TRACE(version);
        FakePrinter printer(p.RsaLeaf, p.Intermediate.Certificate);
        printer.onlyOldTls(version);
        printer.script("/state", {200, "{}"});
        auto result = printer::GetState(printer.endpoint(p.Root.Certificate), std::nullopt);
        EXPECT_EQ(bool(result), accepted) << result.Error;
        EXPECT_EQ(printer.requests().size(), accepted ? 1u : 0u);
    }
}

TEST(PrinterTrust, AnUnusableAnchorFileFailsNamingItAndSendsNothing) {
    FakePrinter printer(pki().DirectLeaf);
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    auto folder = std::filesystem::path(endpoint.TrustAnchorFile).parent_path();
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.pem", ""},
        {"garbage.pem",
         "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"},
        {"key-only.pem", pki().Root.Key},
    };
    std::vector<std::string> paths = {(folder / "missing.pem").string()};
    for (const auto& [name, text] : files) paths.push_back(support::writeTempFile(name, text));
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        endpoint.TrustAnchorFile = path;
        Upload upload("application/json", "{}");
        printer::PrinterReply results[] = {printer::GetState(endpoint, std::nullopt),
                                           printer::SendCommands(endpoint, std::nullopt, upload)};
        for (const auto& result : results) {
            EXPECT_FALSE(result);
            EXPECT_NE(result.Error.find(path), std::string::npos) << result.Error;
        }
    }
    EXPECT_EQ(printer.handshakes(), 0);
}

// Replaces the file at once, as an administrator's copy-and-rename would.
void replaceFile(const std::string& path, const std::string& text) {
    std::ofstream(path + ".new", std::ios::binary) << text;
    std::filesystem::rename(path + ".new", path);
}

TEST(PrinterTrust, AReplacedAnchorCountsFromTheNextCall) {
    const auto& p = pki();
    FakePrinter printer(p.Leaf, p.Intermediate.Certificate);
    printer.script("/state", {200, "{}"});
    auto endpoint = printer.endpoint(p.Root.Certificate);
    const std::vector<std::pair<std::string, bool>> anchors = {
        {p.Root.Certificate, true},         {p.Unrelated.Certificate, false},
        {p.Root.Certificate, true},         {"not a certificate", false},
        {p.Intermediate.Certificate, true}, {p.Unrelated.Certificate, false},
    };
    for (const auto& [anchor, accepted] : anchors) {
        replaceFile(endpoint.TrustAnchorFile, anchor);
        auto result = printer::GetState(endpoint, std::nullopt);
        EXPECT_EQ(bool(result), accepted) << result.Error;
    }

    // Calls on many threads while the file changes between two anchors that both trust the
    // printer: every call succeeds.
    replaceFile(endpoint.TrustAnchorFile, p.Root.Certificate);
    std::atomic<bool> done{false};
    std::thread replacing([&] {
        for (int i = 0; !done; ++i) {
            replaceFile(endpoint.TrustAnchorFile,
                        i % 2 ? p.Root.Certificate : p.Intermediate.Certificate);
        }
    });
    std::vector<std::future<std::string>> callers;
    for (int t = 0; t < 4; ++t) {
        callers.push_back(std::async(std::launch::async, [&] {
            std::string errors;
            for (int i = 0; i < 10; ++i) {
                auto result = printer::GetState(endpoint, std::nullopt);
                if (!result) errors += result.Error + "\n";
            }
            return errors;
        }));
    }
    std::string errors;
    for (auto& caller : callers) errors += caller.get();
    done = true;
    replacing.join();
    EXPECT_EQ(errors, "");
}

TEST(PrinterTrust, AnAnchorChangedWhileNoCallWasMadeCountsFromTheNextCall) {
    const auto& p = pki();
    FakePrinter printer(p.Leaf, p.Intermediate.Certificate);
    printer.script("/state", {200, "{}"});
    auto endpoint = printer.endpoint(p.Root.Certificate);
    const auto file = endpoint.TrustAnchorFile;
    auto folder = std::filesystem::path(file).parent_path();
    // The same size, so that no stamp tells them apart by that.
    auto trusting = p.Root.Certificate, other = p.Unrelated.Certificate;
    auto size = std::max(trusting.size(), other.size());
    trusting.resize(size, '\n');
    other.resize(size, '\n');
    const auto trustingFile = (folder / "trusting.pem").string();
    const auto otherFile = (folder / "other.pem").string();
    std::ofstream(trustingFile, std::ios::binary) << trusting;
    std::ofstream(otherFile, std::ios::binary) << other;
    // As `ln -sfn` does it: a new link renamed onto the name.
    auto pointTo = [&](const std::string& target) {
        std::filesystem::remove(file + ".new");
        std::filesystem::create_symlink(target, file + ".new");
        std::filesystem::rename(file + ".new", file);
    };
    auto accepted = [&] { return bool(printer::GetState(endpoint, std::nullopt)); };

    pointTo(trustingFile);
    std::this_thread::sleep_for(networking::AnchorSettles + 1s);
    EXPECT_TRUE(accepted());
    EXPECT_TRUE(accepted());
    // Both files long unchanged: only which one the name leads to differs.
    pointTo(otherFile);
    EXPECT_FALSE(accepted());
    pointTo(trustingFile);
    EXPECT_TRUE(accepted());
    // Rewritten in place, its size and modification time kept, as `cp -p` does.
    auto written = std::filesystem::last_write_time(trustingFile);
    std::ofstream(trustingFile, std::ios::binary) << other;
    std::filesystem::last_write_time(trustingFile, written);
    EXPECT_FALSE(accepted());
}

TEST(PrinterTrust, CallsShareOneContextPerAnchorContent) {
    const auto& p = pki();
    FakePrinter printer(p.Leaf, p.Intermediate.Certificate);
    printer.script("/state", {200, "{}"});
    auto endpoint = printer.endpoint(p.Root.Certificate);
    auto current = [&] {
        return networking::trustedContext(endpoint.TrustAnchorFile, *endpoint.Trust).Context;
    };
    auto first = current();
    ASSERT_TRUE(first);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    EXPECT_EQ(current(), first);

    // New bytes make a new context from the next call; the old one lives while it is held.
    replaceFile(endpoint.TrustAnchorFile, p.Intermediate.Certificate);
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    auto second = current();
    EXPECT_NE(second, first);
    std::weak_ptr<SSL_CTX> old = first;
    first.reset();
    EXPECT_TRUE(old.expired());
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    EXPECT_EQ(current(), second);
}

struct StatusCase {
    const char* Call;
    int Status;
    const char* Error;
};

printer::PrinterReply call(const std::string& name, const printer::Endpoint& endpoint,
                           printer::IncomingRequest& upload) {
    if (name == "/state") return printer::GetState(endpoint, std::nullopt);
    if (name == "/commands") return printer::SendCommands(endpoint, std::nullopt, upload);
    if (name == "/file") return printer::SendFile(endpoint, std::nullopt, upload);
    return printer::GetLogs(endpoint, std::nullopt, upload);
}

TEST(PrinterCalls, OnlyAFinal200Succeeds) {
    FakePrinter printer(pki().DirectLeaf);
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    const std::string binary("\x00\x01\xff{\"a\":1}\r\n\x80", 12);
    const std::vector<StatusCase> cases = {
        {"/state", 200, ""},
        {"/commands", 200, ""},
        {"/file", 200, ""},
        {"/logs/read", 200, ""},
        {"/state", 500, "failed to get printer state"},
        {"/state", 404, "failed to get printer state"},
        {"/commands", 201, "failed to get printer response"},
        {"/commands", 204, "failed to get printer response"},
        {"/file", 404, "failed to get printer response"},
        {"/logs/read", 500, "failed to get printer response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Call) + " " + std::to_string(c.Status));
        printer.script(c.Call, {c.Status, binary});
        Upload upload("text/plain", "x");
        auto result = call(c.Call, endpoint, upload);
        EXPECT_EQ(result.Error, c.Error);
        EXPECT_EQ(result.StatusCode, c.Status == 200 ? 200 : 0);
        EXPECT_EQ(result.Body, c.Status == 200 ? binary : "");
        EXPECT_EQ(printer.requests().back().Target, c.Call);
        EXPECT_EQ(printer.requests().back().Method,
                  std::string(c.Call) == "/state" ? "GET" : "POST");
    }
}

TEST(PrinterCalls, GzipAnswersAreDecompressed) {
    FakePrinter printer(pki().DirectLeaf);
    std::string body(100000, 'a');
    printer.script("/state", {200, body, {}, 0ms, true});
    auto result = printer::GetState(printer.endpoint(pki().Root.Certificate), std::nullopt);
    ASSERT_TRUE(result) << result.Error;
    EXPECT_EQ(result.Body, body);
    EXPECT_EQ(printer.requests().back().all("Accept-Encoding"), std::vector<std::string>{"gzip"});
}

TEST(PrinterCalls, ABrokenOrLateAnswerFails) {
    FakePrinter printer(pki().DirectLeaf);
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    Answer dropped{200, std::string(10000, 'x')};
    dropped.DropMidBody = true;
    printer.script("/commands", dropped);
    Upload upload("application/json", "{}");
    auto result = printer::SendCommands(endpoint, std::nullopt, upload);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.Body, "");

    // The state call's four seconds cover the body too.
    Answer slow{200, std::string(1000, 'x')};
    slow.SlowBody = 600ms;
    printer.script("/state", slow);
    auto start = std::chrono::steady_clock::now();
    result = printer::GetState(endpoint, std::nullopt);
    EXPECT_FALSE(result);
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST(PrinterCalls, TheStateCallGivesUpAfterFourSeconds) {
    FakePrinter printer(pki().DirectLeaf);
    printer.script("/state", {200, "{}", {}, 8s});
    auto start = std::chrono::steady_clock::now();
    auto result = printer::GetState(printer.endpoint(pki().Root.Certificate), std::nullopt);
    double elapsed = secondsSince(start);
    EXPECT_FALSE(result);
    EXPECT_FALSE(result.Error.empty());
    EXPECT_GE(elapsed, 3.5);
    EXPECT_LE(elapsed, 5.0);
}

TEST(PrinterCalls, NoPrinterListeningFailsWithTheClientsError) {
    auto endpoint = support::noPrinter();
    endpoint.TrustAnchorFile = support::writeTempFile("printer-ca.pem", pki().Root.Certificate);
    auto start = std::chrono::steady_clock::now();
    Upload upload("application/json", "{}");
    printer::PrinterReply results[] = {printer::GetState(endpoint, std::nullopt),
                                       printer::SendCommands(endpoint, std::nullopt, upload)};
    for (const auto& result : results) {
        EXPECT_FALSE(result);
        EXPECT_FALSE(result.Error.empty());
        EXPECT_NE(result.Error, "failed to get printer response");
    }
    EXPECT_LT(secondsSince(start), 4.0);
}

TEST(PrinterCalls, ProxyVariablesAreIgnored) {
    FakePrinter printer(pki().DirectLeaf);
    printer.script("/state", {200, "{}"});
    std::string proxy = "http://127.0.0.1:" + std::to_string(support::closedPort());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        setenv(name, proxy.c_str(), 1);
    }
    auto result = printer::GetState(printer.endpoint(pki().Root.Certificate), std::nullopt);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    EXPECT_TRUE(result) << result.Error;
}

TEST(PrinterCalls, AnAdapterAddressIsTheLocalEndOfTheConnection) {
    FakePrinter printer(pki().DirectLeaf);
    printer.script("/state", {200, "{}"});
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    EXPECT_TRUE(printer::GetState(endpoint, std::string("127.0.0.1")));
    // An address this machine does not have cannot be bound: the call fails.
    auto result = printer::GetState(endpoint, std::string("192.0.2.1"));
    EXPECT_FALSE(result);
    EXPECT_EQ(printer.requests().size(), 1u);
}

TEST(PrinterCalls, APrinterThatHangsUpOnTheUploadFailsOnlyTheCall) {
    FakePrinter printer(pki().DirectLeaf);
    Answer hangUp;
    hangUp.ResetOnBody = true;
    printer.script("/commands", hangUp);
    // More than the sockets between the two hold, so that the bridge writes after the reset.
    Upload upload("application/octet-stream", std::string(16 << 20, 'x'));
    auto result =
        printer::SendCommands(printer.endpoint(pki().Root.Certificate), std::nullopt, upload);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.Error.rfind("sending to the printer: ", 0), 0u) << result.Error;
}

TEST(PrinterRequests, PostsCarryOnlyTheirContentTypeAndBody) {
    FakePrinter printer(pki().DirectLeaf);
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    printer.script("/commands", {200, "ok"});
    printer.script("/state", {200, "ok"});
    struct Case {
        const char* Name;
        std::string ContentType, Body;
        bool Declared;
        std::string SentType;
        bool Chunked;
    };
    const std::vector<Case> cases = {
        {"json body", "application/json", "{\"a\":1}", true, "application/json", true},
        {"no content type", "", "abc", true, "", true},
        {"empty body", "text/plain", "", true, "text/plain", false},
        {"declared without body", "text/plain", "", false, "text/plain", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Upload upload(c.ContentType, c.Body, c.Declared);
        ASSERT_TRUE(printer::SendCommands(endpoint, std::nullopt, upload));
        auto got = printer.requests().back();
        EXPECT_EQ(got.Body, c.Body);
        EXPECT_EQ(got.Chunked, c.Chunked);
        EXPECT_EQ(got.all("Content-Type"), std::vector<std::string>{c.SentType});
        EXPECT_EQ(got.all("Content-Length"),
                  c.Chunked ? std::vector<std::string>{} : std::vector<std::string>{"0"});
        // The connection's own framing: none is kept for a next request.
        EXPECT_EQ(got.all("Connection"), std::vector<std::string>{"close"});
        for (const auto& [name, value] : got.Headers) {
            bool allowed = name == "Host" || name == "User-Agent" || name == "Accept-Encoding" ||
                           name == "Connection" || name == "Content-Type" ||
                           name == "Content-Length" || name == "Transfer-Encoding";
            EXPECT_TRUE(allowed) << name << ": " << value;
        }
    }
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    auto state = printer.requests().back();
    EXPECT_EQ(state.all("Connection"), std::vector<std::string>{"close"});
    EXPECT_FALSE(state.has("Content-Type"));
    EXPECT_FALSE(state.has("Content-Length"));
    EXPECT_FALSE(state.has("Transfer-Encoding"));
    EXPECT_FALSE(state.has("Accept"));
    EXPECT_EQ(state.Body, "");
}

// A chain of redirects /hop1 ... /hopN, the last leading to /final.
void scriptChain(FakePrinter& printer, const std::string& first, int hops, int status) {
    for (int i = 0; i < hops; ++i) {
        std::string from = i == 0 ? first : "/hop" + std::to_string(i);
        std::string to = i + 1 == hops ? "/final" : "/hop" + std::to_string(i + 1);
        printer.script(from, {status, "moved", {{"Location", to}}});
    }
    printer.script("/final", {200, "landed"});
}

struct Redirect {
    const char* Name;
    int Status;
    std::string Body;  // the browser's body on /commands
    bool Followed;
    const char* FollowMethod;
};

TEST(PrinterRedirects, FollowTheStandardRules) {
    const std::vector<Redirect> cases = {
        {"302 after a POST becomes GET", 302, "{\"a\":1}", true, "GET"},
        {"303 after a POST becomes GET", 303, "{\"a\":1}", true, "GET"},
        {"301 after a POST becomes GET", 301, "{\"a\":1}", true, "GET"},
        {"307 after a POST with a body is final", 307, "{\"a\":1}", false, ""},
        {"308 after a POST with a body is final", 308, "{\"a\":1}", false, ""},
        {"307 after a POST without a body repeats it", 307, "", true, "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FakePrinter printer(pki().DirectLeaf);
        auto endpoint = printer.endpoint(pki().Root.Certificate);
        scriptChain(printer, "/commands", 1, c.Status);
        Upload upload("application/json", c.Body);
        auto result = printer::SendCommands(endpoint, std::nullopt, upload);
        auto requests = printer.requests();
        if (!c.Followed) {
            EXPECT_EQ(result.Error, "failed to get printer response");
            EXPECT_EQ(requests.size(), 1u);
            continue;
        }
        ASSERT_TRUE(result) << result.Error;
        EXPECT_EQ(result.Body, "landed");
        ASSERT_EQ(requests.size(), 2u);
        const auto& follow = requests[1];
        EXPECT_EQ(follow.Method, c.FollowMethod);
        EXPECT_EQ(follow.Target, "/final");
        EXPECT_EQ(follow.Body, "");
        EXPECT_EQ(follow.all("Content-Type"), std::vector<std::string>{"application/json"});
        EXPECT_EQ(follow.all("Referer"),
                  std::vector<std::string>{"https://127.0.0.1:" + std::to_string(printer.port()) +
                                           "/commands"});
        EXPECT_EQ(follow.all("Accept-Encoding"), std::vector<std::string>{"gzip"});
        EXPECT_EQ(follow.all("Connection"), std::vector<std::string>{"close"});
    }
}

TEST(PrinterRedirects, TheStateCallFollowsToASecondPathAndStopsAtTheTenthRedirect) {
    for (int hops : {1, 9, 10}) {
        SCOPED_TRACE(hops);
        FakePrinter printer(pki().DirectLeaf);
        scriptChain(printer, "/state", hops, 302);
        auto result = printer::GetState(printer.endpoint(pki().Root.Certificate), std::nullopt);
        EXPECT_EQ(bool(result), hops < 10) << result.Error;
        if (result) {
            EXPECT_EQ(result.Body, "landed");
        }
        EXPECT_EQ(printer.requests().size(), static_cast<std::size_t>(hops < 10 ? hops + 1 : 10));
        // Each follow-up names the address it was redirected from.
        auto requests = printer.requests();
        for (std::size_t i = 1; i < requests.size(); ++i) {
            auto referer = requests[i].all("Referer");
            ASSERT_EQ(referer.size(), 1u);
            EXPECT_NE(referer[0].find(requests[i - 1].Target), std::string::npos);
        }
    }
}

TEST(PrinterRedirects, LeavingHttpsSendsNoReferer) {
    FakePrinter plain{support::Credential{}};
    plain.script("/final", {200, "plain"});
    FakePrinter printer(pki().DirectLeaf);
    printer.script(
        "/state",
        {302, "", {{"Location", "http://127.0.0.1:" + std::to_string(plain.port()) + "/final"}}});
    auto result = printer::GetState(printer.endpoint(pki().Root.Certificate), std::nullopt);
    ASSERT_TRUE(result) << result.Error;
    EXPECT_EQ(result.Body, "plain");
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_FALSE(plain.requests()[0].has("Referer"));
    EXPECT_EQ(plain.requests()[0].all("Accept-Encoding"), std::vector<std::string>{"gzip"});
}

// Every call is a connection of its own; a session the printer gave makes the next one's
// handshake short, where that is safe.
TEST(PrinterSessions, AreResumedOnTheNextCallWhereSafe) {
    const auto& p = pki();
    struct Case {
        const char* Name;
        std::function<void(FakePrinter&)> Speak;
        int Resumed;  // of ten calls
    };
    const Case cases[] = {
        {"TLS 1.3 tickets", [](FakePrinter&) {}, 9},
        {"TLS 1.2", [](FakePrinter& f) { f.onlyOldTls(TLS1_2_VERSION); }, 9},
        {"TLS 1.2 without the extended master secret",
         [](FakePrinter& f) {
             f.onlyOldTls(TLS1_2_VERSION);
             f.noExtendedMasterSecret();
         },
         0},
        {"a printer that never resumes", [](FakePrinter& f) { f.noResumption(); }, 0},
        {"TLS 1.2 from a printer that never resumes",
         [](FakePrinter& f) {
             f.onlyOldTls(TLS1_2_VERSION);
             f.noResumption();
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FakePrinter printer(p.RsaLeaf, p.Intermediate.Certificate);
        c.Speak(printer);
        printer.script("/state", {200, "{}"});
        auto endpoint = printer.endpoint(p.Root.Certificate);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
        EXPECT_EQ(printer.handshakes(), 10);
        EXPECT_EQ(printer.resumptions(), c.Resumed);
    }
}

TEST(PrinterSessions, OfferEachTls13TicketOnce) {
    FakePrinter printer(pki().DirectLeaf);
    printer.script("/state", {200, "{}"});
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    auto offered = printer.offeredSessions();
    EXPECT_EQ(offered.size(), 9u);
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()).size(), offered.size());
}

// A printer that declined the ticket it gave is offered none for a while, then one again.
TEST(PrinterSessions, AfterADeclineNoneIsOfferedForAPause) {
    FakePrinter printer(pki().DirectLeaf);
    printer.forgetsSessions();
    printer.script("/state", {200, "{}"});
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    endpoint.DeclinedSessionPause = 1s;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    EXPECT_EQ(printer.offeredSessions().size(), 1u) << "the second call's, declined";
    std::this_thread::sleep_for(1100ms);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    EXPECT_EQ(printer.offeredSessions().size(), 2u) << "one after the pause";
    EXPECT_EQ(printer.resumptions(), 0);
}

TEST(PrinterSessions, AChangedAnchorStartsAfreshWithItsOwnVerdict) {
    FakePrinter printer(pki().DirectLeaf);
    printer.script("/state", {200, "{}"});
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    replaceFile(endpoint.TrustAnchorFile, pki().Unrelated.Certificate);
    auto refused = printer::GetState(endpoint, std::nullopt);
    EXPECT_NE(refused.Error.find("the printer's certificate is not trusted"), std::string::npos)
        << refused.Error;
    replaceFile(endpoint.TrustAnchorFile, pki().Root.Certificate);
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    EXPECT_EQ(printer.resumptions(), 0);
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    EXPECT_EQ(printer.resumptions(), 1);
}

TEST(PrinterSessions, NoneIsLeftByAFailedCallOrOfferedPastItsTime) {
    FakePrinter printer(pki().DirectLeaf);
    printer.script("/state", {200, "{}"});
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    printer.script("/state", {503, "busy"});
    EXPECT_FALSE(printer::GetState(endpoint, std::nullopt));  // resumed, then failed
    printer.script("/state", {200, "{}"});
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    EXPECT_EQ(printer.resumptions(), 1);

    endpoint.SessionLifetime = 1s;
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    EXPECT_EQ(printer.resumptions(), 1);
    ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    EXPECT_EQ(printer.resumptions(), 2);
}

// Each resumption brings a fresh TLS 1.3 ticket; the bound still counts from the handshake
// that checked the certificate, so calls that keep coming check it again.
TEST(PrinterSessions, AChainOfTicketsEndsAtTheBound) {
    FakePrinter printer(pki().DirectLeaf);
    printer.script("/state", {200, "{}"});
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    endpoint.SessionLifetime = 2s;
    auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < 5) {
        ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
        std::this_thread::sleep_for(250ms);
    }
    int full = printer.handshakes() - printer.resumptions();
    EXPECT_GE(full, 2) << printer.handshakes() << " calls";
    EXPECT_GT(printer.resumptions(), full) << "the sessions between are still resumed";
}

TEST(PrinterCalls, RunConcurrentlyAndLeaveNoConnectionOpen) {
    FakePrinter printer(pki().DirectLeaf);
    auto endpoint = printer.endpoint(pki().Root.Certificate);
    printer.script("/state", {200, "{}", {}, 600ms});
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<printer::PrinterReply>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(std::async(std::launch::async,
                                   [&] { return printer::GetState(endpoint, std::nullopt); }));
    }
    for (auto& c : calls) EXPECT_TRUE(c.get());
    EXPECT_LT(secondsSince(start), 8 * 0.6);

    printer.script("/state", {200, "{}"});
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(printer::GetState(endpoint, std::nullopt));
    for (int i = 0; i < 200 && printer.openConnections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(printer.openConnections(), 0);
    EXPECT_EQ(printer.handshakes(), 108);  // one connection per call, none reused
}

}  // namespace
