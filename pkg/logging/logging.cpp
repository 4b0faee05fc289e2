#include "logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "stderr.h"

namespace logging {

spdlog::logger& Logger() {
    // Never destroyed: server threads may still log while the process exits.
    static spdlog::logger* const logger = [] {
        connectStderr();
        auto* made =
            new spdlog::logger("korrin", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        // A plain newline on every platform (spdlog's default on Windows is CR LF).
        made->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
        made->flush_on(spdlog::level::trace);
        return made;
    }();
    return *logger;
}

}  // namespace logging
