#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server {

// The origins an administrator set as a policy: where they are read, and each value's name
// and text as written.
struct OriginPolicy {
    std::string Where;
    std::vector<std::pair<std::string, std::string>> Values;
};

// The policy where one is set (it holds a value); nullopt otherwise, and always on Linux,
// where the administrator's list is the file in /etc/korrin-client.
std::optional<OriginPolicy> readOriginPolicy();

}  // namespace server
