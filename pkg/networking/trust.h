#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace networking {

// The TLS contexts made from a trust anchor, one per content, kept while the file's bytes stay
// the same; shared by every copy of the endpoint that holds it, and safe to use from any thread.
class TrustCache;
std::shared_ptr<TrustCache> NewTrustCache();

// What a printer connection's TLS starts from, or why there is nothing to start from.
struct TlsContext {
    // Read-only once made: the calls that trust the same bytes share it, and the last one
    // frees it.
    std::shared_ptr<SSL_CTX> Context;
    std::string Error;
};

// The context that trusts exactly the certificates now in trustAnchorFile. The file is read on
// every call, so a replaced anchor counts from the next call; a context is made only for bytes
// not seen last time, and the one it replaces is freed once no connection holds it.
TlsContext TrustedContext(const std::string& trustAnchorFile, TrustCache& cache);

}  // namespace networking
