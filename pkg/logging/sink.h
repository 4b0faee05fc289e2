#pragma once

#include <spdlog/common.h>

#include <filesystem>

namespace logging {

// Where the log's lines go: standard error, or, where the platform may start a program without
// one, a file of its own.
spdlog::sink_ptr logSink();

// The folder of the log's file where the platform may write one, for people to open; empty
// where the log only goes to standard error.
std::filesystem::path logFolder();

}  // namespace logging
