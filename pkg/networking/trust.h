#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace networking {

// The TLS contexts made from a trust anchor, one per content, kept while the file's bytes stay
// the same; shared by every copy of the endpoint that holds it, and safe to use from any thread.
class TrustCache;
std::shared_ptr<TrustCache> newTrustCache();

// What a printer connection's TLS starts from, or why there is nothing to start from.
struct TlsContext {
    // Read-only once made: the calls that trust the same bytes share it, and the last one
    // frees it.
    std::shared_ptr<SSL_CTX> Context;
    std::string Error;
};

// The context that trusts exactly the certificates now in trustAnchorFile. The file is read
// again unless its stamp (file_stamp.h) is the settled one it was last read under, so a
// replaced anchor counts from the next call; a context is made only for bytes not seen last
// time, and the one it replaces is freed once no connection holds it.
TlsContext trustedContext(const std::string& trustAnchorFile, TrustCache& cache);

struct CertificateFree {
    void operator()(X509* certificate) const;
};
using Certificate = std::unique_ptr<X509, CertificateFree>;

// The certificates that context trusts, as the anchor's bytes that it was made from hold them,
// in their order; none for a context that trustedContext did not make. Valid while the context
// is.
const std::vector<Certificate>& anchorCertificates(const SSL_CTX* context);

// How long the anchor must have been unchanged for its stamp to stand for its bytes: far
// longer than the coarsest clock that file systems stamp changes with (two seconds).
constexpr std::chrono::seconds AnchorSettles{5};

// TLS sessions that printers gave, kept with the context whose handshake verified them (a
// changed anchor starts with none), one per address ("host:port"), so that the next connection
// there may skip the printer's signature and the chain check.
struct SessionFree {
    void operator()(SSL_SESSION* session) const;
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// A session to offer, and when the handshake that verified the printer's certificate was
// made: resumed sessions carry that time on, since a resumption checks no certificate.
struct SessionOffer {
    Session Ticket;
    std::time_t Verified = 0;
};

// The session kept for address, taken out, so that each is offered once; none when there is
// none, or its full handshake is older than maxAge, or it is older than the printer allowed,
// or its certificate has expired, or the printer there declined one less than pause ago.
SessionOffer takeSession(SSL_CTX* context, const std::string& address, std::chrono::seconds maxAge,
                         std::chrono::seconds pause);

// After a call over tls succeeded: keeps the session it ended with, when that may be offered
// again. Not a TLS 1.3 ticket already used (offered: what the connection was offered), nor a
// TLS 1.2 session without the extended master secret, nor any from a printer that declined
// the one offered. handshakeAt: when the connection's handshake began, the time a full one
// verified the certificate.
void keepSession(SSL* tls, const SessionOffer& offered, const std::string& address,
                 std::time_t handshakeAt);

}  // namespace networking
