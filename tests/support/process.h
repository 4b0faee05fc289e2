#pragma once

namespace support {

// This process's peak resident memory in KiB (VmHWM); resetPeak() starts a new peak.
long peakResidentKiB();
void resetPeak();

}  // namespace support
