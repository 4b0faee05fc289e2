#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

// The process-wide logger: one whole line per event on standard error, prefixed with the
// local date and time and no level.
spdlog::logger& logger();

// What the logger keeps in memory of what it wrote, whatever its platform's sink: the last
// lines, at most RecentLineCount of them and RecentBytes in all.
inline constexpr std::size_t RecentLineCount = 5000;
inline constexpr std::size_t RecentBytes = 1 << 20;

// Those lines, oldest first, each as written, with its newline.
std::string recentLines();

// Writes one line whose operands are separated by single spaces.
template <typename... Operands>
void log(const Operands&... operands) {
    std::string line;
    ((line.append(fmt::format("{}", operands)).push_back(' ')), ...);
    if (!line.empty()) line.pop_back();
    logger().info(std::string_view(line));
}

}  // namespace logging
