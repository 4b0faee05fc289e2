#include <spdlog/sinks/stdout_sinks.h>

#include "sink.h"

namespace logging {

// Standard error is always there.
spdlog::sink_ptr logSink() { return std::make_shared<spdlog::sinks::stderr_sink_mt>(); }

std::filesystem::path logFolder() { return {}; }

}  // namespace logging
