#pragma once

#include <string>

namespace support {

// This process's peak resident memory in KiB (VmHWM); resetPeak() starts a new peak.
long peakResidentKiB();
void resetPeak();
// This process's threads, and its open descriptors whose target starts with kind ("socket:").
int threadCount();
int openDescriptors(const std::string& kind = "");

}  // namespace support
