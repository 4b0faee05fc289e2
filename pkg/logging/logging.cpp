#include "logging.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace logging {

spdlog::logger& Logger() {
    // Never destroyed: server threads may still log while the process exits.
    static spdlog::logger* const logger = [] {
        auto* made =
            new spdlog::logger("korrin", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        made->set_pattern("%Y/%m/%d %H:%M:%S %v");
        made->flush_on(spdlog::level::trace);
        return made;
    }();
    return *logger;
}

}  // namespace logging
