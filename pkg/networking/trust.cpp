#include "trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "file_stamp.h"

namespace networking {

namespace {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StoreHandle = std::unique_ptr<X509_STORE, StoreFree>;

// Every certificate in pem, in the file's order, and a store of them; no store when it holds
// no certificate.
struct Anchor {
    StoreHandle Store;
    std::vector<Certificate> Certificates;
};
Anchor parseTrustAnchor(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    Anchor anchor{StoreHandle(X509_STORE_new()), {}};
    if (!bio || !anchor.Store) return {};
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        anchor.Certificates.emplace_back(certificate);
        if (X509_STORE_add_cert(anchor.Store.get(), certificate) != 1) {
            anchor.Certificates.pop_back();
        }
    }
    ERR_clear_error();  // the end of the file reads as an error; leave none for the TLS code
    if (anchor.Certificates.empty()) return {};
    // Partial chains are allowed, so the printer's own certificate can be the anchor.
    X509_STORE_set_flags(anchor.Store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    return anchor;
}

// A client context that trusts only store. The certificate's names are not checked against the
// address. The security level is set in code (no RSA or DH key under 2048 bits, no SHA-1
// signature): a system's OpenSSL configuration may set it too (Debian's does), but the Windows
// program reads none, and both builds must trust alike. OpenSSL keeps no sessions itself: the
// caller offers one (takeSession), so each connection is still its own.
std::shared_ptr<SSL_CTX> makeContext(StoreHandle store) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) return nullptr;
    SSL_CTX* tls = context.get();
    SSL_CTX_set_cert_store(tls, store.release());
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_security_level(tls, 2);
    // Nothing older than TLS 1.2, whatever a device (or an impostor) offers.
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // A connection waiting for its printer holds no idle record buffers.
    SSL_CTX_set_mode(tls, SSL_MODE_RELEASE_BUFFERS);
    // Whatever has arrived is read at once, not each record's header and then its body: the
    // printer's handshake and answer then cost a few reads instead of a dozen.
    SSL_CTX_set_read_ahead(tls, 1);
    return context;
}

// The sessions of one context.
struct Sessions {
    std::mutex Mutex;
    std::map<std::string, SessionOffer> ByAddress;
    std::map<std::string, std::chrono::steady_clock::time_point> DeclinedAt;
};

// A context with what it was made from, reached from it through its application data.
struct Trusted {
    std::shared_ptr<SSL_CTX> Context;
    std::vector<Certificate> Anchor;
    Sessions Kept;
};

Trusted* trustedOf(const SSL_CTX* context) {
    return static_cast<Trusted*>(SSL_CTX_get_app_data(context));
}

Sessions* sessionsOf(SSL_CTX* context) {
    Trusted* trusted = trustedOf(context);
    return trusted ? &trusted->Kept : nullptr;
}

}  // namespace

void SessionFree::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
void CertificateFree::operator()(X509* certificate) const { X509_free(certificate); }

const std::vector<Certificate>& anchorCertificates(const SSL_CTX* context) {
    static const std::vector<Certificate> none;
    const Trusted* trusted = context ? trustedOf(context) : nullptr;
    return trusted ? trusted->Anchor : none;
}

SessionOffer takeSession(SSL_CTX* context, const std::string& address, std::chrono::seconds maxAge,
                         std::chrono::seconds pause) {
    Sessions* kept = sessionsOf(context);
    if (!kept) return {};
    SessionOffer offer;
    {
        std::lock_guard lock(kept->Mutex);
        if (auto declined = kept->DeclinedAt.find(address); declined != kept->DeclinedAt.end()) {
            if (std::chrono::steady_clock::now() - declined->second < pause) return {};
            kept->DeclinedAt.erase(declined);
        }
        auto found = kept->ByAddress.find(address);
        if (found == kept->ByAddress.end()) return {};
        offer = std::move(found->second);
        kept->ByAddress.erase(found);
    }
    SSL_SESSION* session = offer.Ticket.get();
    std::time_t now = std::time(nullptr);
    long age = static_cast<long>(now) - static_cast<long>(SSL_SESSION_get_time(session));
    X509* certificate = SSL_SESSION_get0_peer(session);
    if (now - offer.Verified >= maxAge.count() ||
        age >= static_cast<long>(SSL_SESSION_get_timeout(session)) || !certificate ||
        X509_cmp_time(X509_get0_notAfter(certificate), &now) <= 0) {
        return {};
    }
    return offer;
}

void keepSession(SSL* tls, const SessionOffer& offered, const std::string& address,
                 std::time_t handshakeAt) {
    Sessions* kept = sessionsOf(SSL_get_SSL_CTX(tls));
    SSL_SESSION* current = SSL_get0_session(tls);
    if (!kept || !current) return;
    if (offered.Ticket && !SSL_session_reused(tls)) {
        // It gives sessions that it does not take back (its session cache is off, or it lost
        // them): offering the next one would cost both sides work for nothing.
        std::lock_guard lock(kept->Mutex);
        kept->DeclinedAt[address] = std::chrono::steady_clock::now();
        return;
    }
    if (!SSL_SESSION_is_resumable(current)) return;
    if (SSL_version(tls) >= TLS1_3_VERSION) {
        // Still the ticket it resumed with: the printer gave no new one.
        if (current == offered.Ticket.get()) return;
    } else if (SSL_get_extms_support(tls) != 1) {
        // Without it, a resumed TLS 1.2 session can be bound to another server's handshake.
        return;
    }
    // A copy: freeing a connection that sent no close_notify marks its own session as not
    // to be resumed.
    SessionOffer next{Session(SSL_SESSION_dup(current)),
                      SSL_session_reused(tls) ? offered.Verified : handshakeAt};
    if (!next.Ticket) return;
    std::lock_guard lock(kept->Mutex);
    kept->ByAddress[address] = std::move(next);
}

class TrustCache {
  public:
    // The context last made, while the file still has the stamp it was read under; none after.
    std::shared_ptr<SSL_CTX> known(const FileStamp& stamp) {
        std::lock_guard lock(mutex_);
        return stamp_ == stamp ? context_ : nullptr;
    }

    // The context for these bytes, made again only when they changed (so with no session);
    // none when they hold no certificate. stamp: that of the file they were read from.
    std::shared_ptr<SSL_CTX> get(const std::string& pem, const std::optional<FileStamp>& stamp) {
        std::lock_guard lock(mutex_);
        if (!context_ || pem != pem_) {
            auto anchor = parseTrustAnchor(pem);
            auto made = anchor.Store ? makeContext(std::move(anchor.Store)) : nullptr;
            context_ = nullptr;
            if (made) {
                auto trusted = std::make_shared<Trusted>();
                trusted->Context = std::move(made);
                trusted->Anchor = std::move(anchor.Certificates);
                SSL_CTX_set_app_data(trusted->Context.get(), trusted.get());
                // Shares the ownership of both, so the sessions live as long as the context.
                context_ = std::shared_ptr<SSL_CTX>(trusted, trusted->Context.get());
            }
            pem_ = context_ ? pem : std::string();
        }
        stamp_ = context_ ? stamp : std::nullopt;
        return context_;
    }

  private:
    std::mutex mutex_;
    std::string pem_;
    std::shared_ptr<SSL_CTX> context_;
    std::optional<FileStamp> stamp_;
};

std::shared_ptr<TrustCache> newTrustCache() { return std::make_shared<TrustCache>(); }

TlsContext trustedContext(const std::string& trustAnchorFile, TrustCache& cache) {
    // Before any other use of OpenSSL: the TLS settings are the program's own on every system,
    // so no OpenSSL configuration file is read. On 32-bit Windows its folder is one that any
    // user can create.
    static const bool configured = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    TlsContext trusted;
    if (!configured) {
        trusted.Error = "cannot initialise the TLS library";
        return trusted;
    }
    // A file unchanged since it was read is not read again: reading it cost a state call 5 to 8
    // microseconds, most of them in system calls.
    if (auto stamp = settledStamp(trustAnchorFile, AnchorSettles)) {
        trusted.Context = cache.known(*stamp);
        if (trusted.Context) return trusted;
    }
    // A bundle of every public authority is a few hundred KiB.
    auto anchor = readWholeFile(trustAnchorFile, AnchorSettles, 1024 * 1024);
    if (anchor.Error.empty() && anchor.Bytes.empty()) anchor.Error = "is empty";
    if (!anchor.Error.empty()) {
        trusted.Error = "trust anchor " + trustAnchorFile + ": " + anchor.Error;
        return trusted;
    }
    trusted.Context = cache.get(anchor.Bytes, anchor.Stamp);
    if (!trusted.Context) {
        trusted.Error = "trust anchor " + trustAnchorFile + ": holds no PEM certificate";
    }
    return trusted;
}

}  // namespace networking
