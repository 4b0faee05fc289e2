#include "origin_policy.h"

namespace server {

std::optional<OriginPolicy> readOriginPolicy() { return std::nullopt; }

}  // namespace server
