#pragma once

// The browsers' list policies under HKLM that let the origins an installation was given reach
// this computer unasked (Chrome, Edge and Firefox, as Group Policy writes them), and the record
// of each entry an installer wrote, so that only its own are withdrawn. One implementation for
// the MSI package's custom actions and the setup.
#include <string>
#include <vector>

#include "journal_windows.h"

namespace installer {

// Brings every list in step with ORIGINS (checked, as checkSettings gives them; none: the
// installer's entries withdrawn), each change through JOURNAL: an entry the installer wrote for
// an origin no longer given is withdrawn while it holds what was written; a given one is added
// unless listed already, or written before and deleted by an administrator since; each list is
// numbered 1, 2, ... without a gap. False when a change failed (the journal names it).
bool syncBrowserPolicy(Journal& journal, const std::vector<std::string>& origins);

}  // namespace installer
