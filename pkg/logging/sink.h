#pragma once

#include <spdlog/common.h>

namespace logging {

// Where the log's lines go: standard error, or, where the platform may start a program without
// one, a file of its own.
spdlog::sink_ptr logSink();

}  // namespace logging
