#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server {

// The origins an administrator set as a policy: where they are read, each value's name and
// text as written, and why a value (or the policy's key) could not be read as text: such a
// value is an entry all the same, one that names no origin.
struct OriginPolicy {
    std::string Where;
    std::vector<std::pair<std::string, std::string>> Values;
    std::vector<std::string> Unreadable;
};

// The policy where one is set (it holds a value, or cannot be read); nullopt otherwise, and
// always on Linux, where the administrator's list is the file in /etc/korrin-client.
std::optional<OriginPolicy> readOriginPolicy();

}  // namespace server
