#pragma once

// What an administrator gives either Windows installer (the MSI package's properties, the
// setup's switches), checked before anything on the PC changes. Plain C++ on UTF-8 text, so
// that the Linux build tests it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

struct Settings {
    std::vector<std::string> Origins;  // each an origin by the bridge's rule, lower case
    bool BrowserPolicy = true;
    bool Autostart = true;
};

struct Checked {
    Settings Value;
    std::string Error;  // empty: valid; otherwise what is wrong, naming the bad value
};

// ORIGINS: empty, or a comma-separated list of origins (spaces around each ignored);
// BROWSERPOLICY and AUTOSTART: empty (on), "0" or "1".
Checked checkSettings(std::string_view origins, std::string_view browserPolicy,
                      std::string_view autostart);

// ORIGINS, BROWSERPOLICY and AUTOSTART as a run of the MSI package has them (empty: not given),
// or as the last installation remembered them.
struct Given {
    std::string Origins, BrowserPolicy, Autostart;
};

// Empty when GIVEN may be applied; otherwise why not, naming the property. Where Windows
// Installer restricts what a user who is not an administrator passes to the elevated side
// (RESTRICTED: its RestrictedUserControl), a value that means anything other than the
// remembered one or the package's own (PACKAGED: its Property table with the administrator's
// transforms applied, which no command line reaches) is refused: that user may repair the
// installation, not change its settings. Absent values keep the remembered ones.
std::string checkUserControl(const Given& given, const Given& remembered, const Given& packaged,
                             bool restricted);
// What such an installation applies once checkUserControl let GIVEN through: each value as the
// remembered text where it means that, otherwise as the package's own.
Given userControlled(const Given& given, const Given& remembered, const Given& packaged);

// Where an installation goes: FOLDER, or nothing (the package's default); ERROR says why it
// cannot go on, naming both folders.
struct FolderChoice {
    std::string Folder, Error;
};
// TYPED: INSTALLFOLDER as given (empty: not given); REMEMBERED: as the last installation
// recorded it (empty: a release that did not); INSTALLED: the folder of the program file that
// Windows Installer knows is installed (empty: none). The installed one wins over the
// remembered one; a typed one that differs from it stops the installation, which would
// otherwise leave the administrator's files in the first folder.
FolderChoice chooseFolder(std::string_view typed, std::string_view remembered,
                          std::string_view installed);

// A security descriptor as the folder check reads it: SIDs as strings ("S-1-5-18").
struct Ace {
    std::string Sid;
    std::uint32_t Mask = 0;
    bool Allows = true;        // an allowing entry (a denying one takes nothing away here)
    bool InheritOnly = false;  // for what is made inside only, not for the folder itself
    bool Inherited = false;    // passed on to what is made inside (files or folders)
};
struct Security {
    std::string Owner;
    bool NullDacl = false;  // no list at all: everyone may do anything
    std::vector<Ace> Aces;
};
// One folder on the way to the install folder, the outermost first, and the install folder
// last: its path, its security and whether it exists (only a trailing run may be missing).
struct PathStep {
    std::string Path;
    bool Exists = true;
    Security Descriptor;
};
// Empty when no one but an administrator (SYSTEM, Administrators, TrustedInstaller and
// TRUSTED, such as the installing administrator's own account) could change what goes into the
// install folder, the last of STEPS: write to it or to what the installer makes in it, change
// its permissions or owner, or rename or remove it or a folder above it. Otherwise what is
// wrong, naming the folder and who, and what the administrator can do about it. Folders that do
// not exist yet are the installer's to make, each with permissions of its own that inherit
// nothing: whoever may make one first in the folder above is no one's harm, since the installer
// checks a folder it finds made already as an existing one, at the time it makes them.
std::string checkFolderSecurity(const std::vector<PathStep>& steps,
                                const std::vector<std::string>& trusted);

// What Firefox's SkipDomains lists for ORIGIN (one checkSettings gave): its host as Firefox keeps
// a URI's host, without the scheme and the port, and an IPv6 address without its brackets.
std::string firefoxHost(std::string_view origin);

// The origins joined by commas, as ORIGINS takes them.
std::string joinOrigins(const std::vector<std::string>& origins);

// A deferred custom action's data: each field as its length in bytes, ':', and its bytes, so
// that nothing a field holds can end it or reach the next.
std::string encodeFields(const std::vector<std::string>& fields);
// The fields of encodeFields; nullopt when TEXT is not such an encoding.
std::optional<std::vector<std::string>> decodeFields(std::string_view text);

// The setup's switches, as its command line gives them (absent: nullopt). /ORIGINS= runs to
// the next space or quote, or, when it starts with a quote, to the closing one.
struct Switches {
    std::optional<std::string> Origins, BrowserPolicy, Autostart;
};
Switches parseSwitches(std::string_view commandLine);

}  // namespace installer
