#pragma once

#include <memory>

namespace networking {

// The parsed form of a trust anchor, kept while the file's bytes stay the same; shared by
// every copy of the endpoint that holds it, and safe to use from any thread.
class TrustCache;
std::shared_ptr<TrustCache> NewTrustCache();

}  // namespace networking
