#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace logging {

// The process-wide logger: one whole line per event on standard error, prefixed with the
// local date and time and no level.
spdlog::logger& Logger();

// Writes one line whose operands are separated by single spaces.
template <typename... Operands>
void Log(const Operands&... operands) {
    std::string line;
    ((line.append(fmt::format("{}", operands)).push_back(' ')), ...);
    if (!line.empty()) line.pop_back();
    Logger().info(std::string_view(line));
}

}  // namespace logging
