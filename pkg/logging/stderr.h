#pragma once

namespace logging {

// Makes standard error usable for the log where the platform may start a program without it.
void connectStderr();

}  // namespace logging
