#include "logging.h"

#include <spdlog/pattern_formatter.h>

#include "sink.h"

namespace logging {

spdlog::logger& Logger() {
    // Never destroyed: server threads may still log while the process exits.
    static spdlog::logger* const logger = [] {
        auto* made = new spdlog::logger("korrin", logSink());
        // A plain newline on every platform (spdlog's default on Windows is CR LF).
        made->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
        made->flush_on(spdlog::level::trace);
        return made;
    }();
    return *logger;
}

}  // namespace logging
