#pragma once

#include <string>

namespace support {

// The sanitizers keep freed memory on purpose and slow every byte down: under them the sizes
// are smaller and memory is not measured.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool Sanitized = true;
#else
inline constexpr bool Sanitized = false;
#endif

// This process's peak resident memory in KiB (VmHWM); resetPeak() starts a new peak.
long peakResidentKiB();
void resetPeak();
// This process's threads, and its open descriptors whose target starts with kind ("socket:").
int threadCount();
int openDescriptors(const std::string& kind = "");

}  // namespace support
