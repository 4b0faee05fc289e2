// The MSI package's steps that its tables cannot express, as custom actions (korrin-client.wxs).
// What an administrator set is never the package's to change: the anchor and the origin list
// are files the package does not own. This DLL writes them where none is, or where one still
// holds what the package last wrote (recorded in the registry), and on removal takes back only
// what still holds it. The browsers' policy entries follow the same rule. Each change is
// journaled first, so that a failed installation puts back what was there.
#include <windows.h>
// These need windows.h first.
#include <msi.h>
#include <msiquery.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser_policy_windows.h"
#include "folder_windows.h"
#include "journal_windows.h"
#include "running_windows.h"
#include "settings.h"
#include "text_windows.h"

namespace {

using installer::Bytes;
using installer::Journal;

constexpr wchar_t Product[] = L"SOFTWARE\\Korrin Client";
// Each file written, as a value: its name, and the bytes written.
constexpr wchar_t FileRecord[] = L"SOFTWARE\\Korrin Client\\Files";
// What the running deferred action changed, until the installation commits or rolls back.
constexpr wchar_t JournalKey[] = L"SOFTWARE\\Korrin Client\\Rollback";
// The folders CheckFolder made, until then: a rollback removes them once the files are out.
constexpr wchar_t FolderJournalKey[] = L"SOFTWARE\\Korrin Client\\Rollback Folders";

std::wstring property(MSIHANDLE install, const wchar_t* name) {
    DWORD size = 0;
    wchar_t none[1] = L"";
    MsiGetPropertyW(install, name, none, &size);
    std::wstring value(size + 1, L'\0');
    size += 1;
    MsiGetPropertyW(install, name, value.data(), &size);
    value.resize(size);
    return value;
}

// NAME as the package's own Property table holds it, the administrator's transforms applied:
// a value given on the command line is not there. Empty: the table has none.
std::wstring packagedProperty(MSIHANDLE install, const std::wstring& name) {
    PMSIHANDLE database = MsiGetActiveDatabase(install);
    PMSIHANDLE view, record;
    auto query = L"SELECT `Value` FROM `Property` WHERE `Property`='" + name + L"'";
    if (MsiDatabaseOpenViewW(database, query.c_str(), &view) != ERROR_SUCCESS ||
        MsiViewExecute(view, 0) != ERROR_SUCCESS || MsiViewFetch(view, &record) != ERROR_SUCCESS) {
        return {};
    }
    DWORD size = 0;
    wchar_t none[1] = L"";
    if (MsiRecordGetStringW(record, 1, none, &size) != ERROR_MORE_DATA && size == 0) return {};
    std::wstring value(size + 1, L'\0');
    size += 1;
    if (MsiRecordGetStringW(record, 1, value.data(), &size) != ERROR_SUCCESS) return {};
    value.resize(size);
    return value;
}

// KIND: INSTALLMESSAGE_INFO for the log only; an error is shown as well. Windows Installer
// reads brackets in the text as properties, so each is escaped ("[\[]").
void say(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
    std::wstring escaped = L"Korrin Client: ";
    for (wchar_t c : text) {
        escaped += c == L'[' || c == L']' ? std::wstring(L"[\\") + c + L"]" : std::wstring(1, c);
    }
    PMSIHANDLE record = MsiCreateRecord(0);
    MsiRecordSetStringW(record, 0, escaped.c_str());
    MsiProcessMessage(install, kind, record);
}

void log(MSIHANDLE install, const std::wstring& text) { say(install, INSTALLMESSAGE_INFO, text); }

// A deferred action's data, COUNT fields; none, and a line in the log, when it cannot be read.
std::optional<std::vector<std::wstring>> actionData(MSIHANDLE install, std::size_t count,
                                                    const std::wstring& action) {
    auto fields = installer::decodeFields(installer::utf8(property(install, L"CustomActionData")));
    if (!fields || fields->size() != count) {
        log(install, action + L" was given no data it can read");
        return std::nullopt;
    }
    std::vector<std::wstring> data;
    for (const auto& field : *fields) data.push_back(installer::wide(field));
    return data;
}

void refuse(MSIHANDLE install, const std::wstring& text) {
    say(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
}

// Each change the journal could not make, in the log.
bool logFailures(MSIHANDLE install, const Journal& journal, const std::wstring& doing) {
    for (const auto& what : journal.failures()) log(install, L"could not " + doing + L" " + what);
    return journal.failures().empty();
}

// Where Windows Installer has the installed program's file (the Program component's key
// path), whichever version installed it: empty when none is installed.
std::wstring installedFolder(MSIHANDLE install) {
    PMSIHANDLE database = MsiGetActiveDatabase(install);
    PMSIHANDLE view, record;
    if (MsiDatabaseOpenViewW(database,
                             L"SELECT `ComponentId` FROM `Component` WHERE `Component` = 'Program'",
                             &view) != ERROR_SUCCESS ||
        MsiViewExecute(view, 0) != ERROR_SUCCESS || MsiViewFetch(view, &record) != ERROR_SUCCESS) {
        return L"";
    }
    wchar_t component[64];
    DWORD size = 64;
    if (MsiRecordGetStringW(record, 1, component, &size) != ERROR_SUCCESS) return L"";
    auto upgrade = property(install, L"UpgradeCode");
    wchar_t product[39];
    for (DWORD n = 0; MsiEnumRelatedProductsW(upgrade.c_str(), 0, n, product) == ERROR_SUCCESS;
         ++n) {
        wchar_t path[MAX_PATH * 4];
        DWORD length = MAX_PATH * 4;
        auto state = MsiGetComponentPathW(product, component, path, &length);
        length = std::min<DWORD>(length, MAX_PATH * 4 - 1);
        // A file's path (the key path is the program's file), present or, for a repair, not.
        std::wstring file(path,
                          state == INSTALLSTATE_LOCAL || state == INSTALLSTATE_ABSENT ? length : 0);
        if (auto slash = file.find_last_of(L'\\'); slash != std::wstring::npos) {
            return file.substr(0, slash + 1);
        }
    }
    return L"";
}

installer::Checked checked(MSIHANDLE install) {
    return installer::checkSettings(installer::utf8(property(install, L"ORIGINS")),
                                    installer::utf8(property(install, L"BROWSERPOLICY")),
                                    installer::utf8(property(install, L"AUTOSTART")));
}

// Writes BYTES to FOLDER\NAME unless the file there is the administrator's: one that exists and
// differs from what the package last wrote. False when the write failed.
bool place(MSIHANDLE install, Journal& journal, const std::wstring& folder,
           const std::wstring& name, const Bytes& bytes) {
    auto path = folder + name;
    bool link = false;
    auto current = installer::readFile(path, link);
    if (link) {
        log(install, path + L" is a link or another reparse point, or cannot be read: refused");
        return false;
    }
    auto written = installer::readValue(FileRecord, name);
    if (current && (!written || *current != written->Data)) {
        log(install, name + L" was changed or placed by an administrator: kept");
        return true;
    }
    if (current == bytes) return true;
    if (!journal.writeFile(path, bytes) ||
        !journal.setValue(FileRecord, name, {REG_BINARY, bytes})) {
        log(install, L"could not write " + path);
        return false;
    }
    return true;
}

// False when what was written could not be taken back (the journal names it).
bool withdraw(Journal& journal, const std::wstring& folder, const std::wstring& name) {
    bool link = false;
    auto written = installer::readValue(FileRecord, name);
    bool done = true;
    if (written && installer::readFile(folder + name, link) == written->Data) {
        done = journal.deleteFile(folder + name);
    }
    return journal.deleteValue(FileRecord, name) && done;
}

}  // namespace

// Immediate, before anything changes: the properties an administrator typed, as the bridge
// itself would read them, and none that a user who is not an administrator changed. A bad one
// stops the installation (1603), naming it.
extern "C" __declspec(dllexport) UINT __stdcall CheckSettings(MSIHANDLE install) {
    auto text = [&](const wchar_t* name) { return installer::utf8(property(install, name)); };
    auto packaged = [&](const wchar_t* name) {
        return installer::utf8(packagedProperty(install, name));
    };
    const installer::Given given{text(L"ORIGINS"), text(L"BROWSERPOLICY"), text(L"AUTOSTART")};
    const installer::Given kept{text(L"REMEMBEREDORIGINS"), text(L"REMEMBEREDBROWSERPOLICY"),
                                text(L"REMEMBEREDAUTOSTART")};
    const installer::Given own{packaged(L"ORIGINS"), packaged(L"BROWSERPOLICY"),
                               packaged(L"AUTOSTART")};
    bool restricted = !property(install, L"RestrictedUserControl").empty();
    auto refused = installer::checkUserControl(given, kept, own, restricted);
    if (!refused.empty()) {
        refuse(install, installer::wide(refused) + L". Nothing was installed or changed.");
        return ERROR_INSTALL_FAILURE;
    }
    if (restricted) {
        // What such a user typed means the remembered or the package's own: that text is
        // written back.
        auto applied = installer::userControlled(given, kept, own);
        for (auto [name, value] : {std::pair{L"ORIGINS", &applied.Origins},
                                   std::pair{L"BROWSERPOLICY", &applied.BrowserPolicy},
                                   std::pair{L"AUTOSTART", &applied.Autostart}}) {
            if (MsiSetPropertyW(install, name, installer::wide(*value).c_str()) != ERROR_SUCCESS) {
                return ERROR_INSTALL_FAILURE;
            }
        }
    }
    auto result = checked(install);
    if (result.Error.empty()) return ERROR_SUCCESS;
    // An earlier version took any ORIGINS and remembered it: nobody typed it this time.
    auto origins = property(install, L"ORIGINS");
    bool remembered = !origins.empty() && origins == property(install, L"REMEMBEREDORIGINS");
    say(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
        installer::wide(result.Error) +
            (remembered ? L" (ORIGINS as the earlier installation was given it: give ORIGINS "
                          L"on the command line to replace it)"
                        : L"") +
            L". Nothing was installed or changed.");
    return ERROR_INSTALL_FAILURE;
}

// Immediate, before the folder is resolved: an upgrade or a repair goes where the installed
// program is, whatever the release that installed it remembered; given another folder, it
// stops and names both.
extern "C" __declspec(dllexport) UINT __stdcall FindFolder(MSIHANDLE install) {
    auto typed = property(install, L"INSTALLFOLDER");
    auto chosen = installer::chooseFolder(
        installer::utf8(typed), installer::utf8(property(install, L"REMEMBEREDINSTALLFOLDER")),
        installer::utf8(installedFolder(install)));
    if (!chosen.Error.empty()) {
        refuse(install, installer::wide(chosen.Error) + L". Nothing was installed or changed.");
        return ERROR_INSTALL_FAILURE;
    }
    auto folder = installer::wide(chosen.Folder);
    if (folder.empty() || folder == typed) return ERROR_SUCCESS;
    log(install, L"installs in " + folder + L", the installed (or last recorded) folder");
    return MsiSetPropertyW(install, L"INSTALLFOLDER", folder.c_str()) == ERROR_SUCCESS
               ? ERROR_SUCCESS
               : ERROR_INSTALL_FAILURE;
}

// Immediate, once the folder is known: the deferred actions' data, each value a field of its
// own, and a folder that is or holds a link, or that anyone but an administrator could change,
// refused before anything changes (a removal only needs it to be where it says).
extern "C" __declspec(dllexport) UINT __stdcall PrepareSettings(MSIHANDLE install) {
    auto folder = property(install, L"INSTALLFOLDER");
    bool removing = CompareStringOrdinal(property(install, L"REMOVE").c_str(), -1, L"ALL", -1,
                                         TRUE) == CSTR_EQUAL;
    if (auto held = installer::holdFolder(folder, !removing); !held.Error.empty()) {
        refuse(install,
               L"the folder " + folder + L" is refused: " + held.Error + L". Nothing was changed.");
        return ERROR_INSTALL_FAILURE;
    }
    auto settings = checked(install).Value;
    auto apply =
        installer::encodeFields({installer::utf8(folder), installer::joinOrigins(settings.Origins),
                                 settings.BrowserPolicy ? "1" : "0"});
    auto onlyFolder = installer::wide(installer::encodeFields({installer::utf8(folder)}));
    return MsiSetPropertyW(install, L"ApplySettings", installer::wide(apply).c_str()) ==
                       ERROR_SUCCESS &&
                   MsiSetPropertyW(install, L"WithdrawSettings", onlyFolder.c_str()) ==
                       ERROR_SUCCESS &&
                   MsiSetPropertyW(install, L"CheckFolder", onlyFolder.c_str()) == ERROR_SUCCESS
               ? ERROR_SUCCESS
               : ERROR_INSTALL_FAILURE;
}

// Data: INSTALLFOLDER. Deferred, as the system, right before the files go in: the folders not
// there yet made, with permissions that let no one but an administrator change them (Windows
// Installer would make them inheriting what the folder above passes on, such as Modify for
// every user from C:\\), and the folder checked again as PrepareSettings checked it: one that
// someone made first is checked as found. Past that check no one but an administrator can
// rename, replace or write to it.
extern "C" __declspec(dllexport) UINT __stdcall CheckFolder(MSIHANDLE install) {
    auto data = actionData(install, 1, L"CheckFolder");
    if (!data) return ERROR_INSTALL_FAILURE;
    const auto& folder = data->front();
    Journal journal(FolderJournalKey);
    auto error = installer::makeFolders(folder, [&](const std::wstring& made) {
        log(install, L"made " + made + L", which only SYSTEM and Administrators may change");
        return journal.madeFolder(made);
    });
    if (error.empty()) error = installer::holdFolder(folder, true).Error;
    if (!error.empty()) {
        refuse(install, L"the folder " + folder + L" is refused: " + error);
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}

// Data: INSTALLFOLDER, ORIGINS (checked, comma-separated), BROWSERPOLICY ("0" or "1"). Puts the
// shipped anchor and the origin list in place and brings the browsers' entries in step with
// the origins.
extern "C" __declspec(dllexport) UINT __stdcall ApplySettings(MSIHANDLE install) {
    auto data = actionData(install, 3, L"ApplySettings");
    if (!data) return ERROR_INSTALL_FAILURE;
    const auto& folder = (*data)[0];
    auto listed = installer::checkSettings(installer::utf8((*data)[1]), "", "");
    if (!listed.Error.empty()) {
        log(install, L"ApplySettings was given origins it cannot read");
        return ERROR_INSTALL_FAILURE;
    }
    // Held while the files below are written: it stays the folder checked.
    auto held = installer::holdFolder(folder, true);
    if (!held.Error.empty()) {
        refuse(install, L"the folder " + folder + L" is refused: " + held.Error);
        return ERROR_INSTALL_FAILURE;
    }
    Journal journal(JournalKey);
    bool done = true, link = false;
    auto shipped = folder + L"printer-ca.pem.shipped";
    if (auto anchor = installer::readFile(shipped, link)) {
        done &= place(install, journal, folder, L"printer-ca.pem", *anchor);
    } else if (link) {
        refuse(install, shipped +
                            L" is a link or another reparse point, or cannot be read: the "
                            L"shipped anchor is not put in place");
        return ERROR_INSTALL_FAILURE;
    }
    const auto& origins = listed.Value.Origins;
    if (!origins.empty()) {
        std::string text = "# The web origins that may call Korrin Client (MSI ORIGINS=).\r\n";
        for (const auto& origin : origins) text += origin + "\r\n";
        done &= place(install, journal, folder, L"allowed-origins.txt", text);
    }
    done &= installer::syncBrowserPolicy(journal,
                                         (*data)[2] != L"0" ? origins : std::vector<std::string>{});
    done &= logFailures(install, journal, L"write");
    return done ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

// Data: INSTALLFOLDER. Takes back what ApplySettings wrote and nobody changed since (an upgrade
// keeps it: the new version's ApplySettings brings it in step). What it cannot take back fails
// the removal, which then puts back what it did take, and the log names each.
extern "C" __declspec(dllexport) UINT __stdcall WithdrawSettings(MSIHANDLE install) {
    auto data = actionData(install, 1, L"WithdrawSettings");
    if (!data) return ERROR_INSTALL_FAILURE;
    const auto& folder = data->front();
    auto held = installer::holdFolder(folder, false);
    if (!held.Error.empty()) {
        refuse(install, L"the folder " + folder + L" is refused: " + held.Error +
                            L". What the package wrote there is not taken back");
        return ERROR_INSTALL_FAILURE;
    }
    Journal journal(JournalKey);
    bool done = withdraw(journal, folder, L"printer-ca.pem");
    done &= withdraw(journal, folder, L"allowed-origins.txt");
    done &= journal.removeIfEmpty(FileRecord);
    done &= installer::syncBrowserPolicy(journal, {});
    done &= logFailures(install, journal, L"withdraw");
    if (!done) {
        refuse(install,
               L"what the package wrote could not all be withdrawn (the log names each "
               L"entry); Korrin Client stays installed");
    }
    return done ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

// The rollback of either: what the journal says was there before, put back.
extern "C" __declspec(dllexport) UINT __stdcall RollBackSettings(MSIHANDLE) {
    Journal::undo(JournalKey);
    return ERROR_SUCCESS;
}

// The rollback of CheckFolder, after the files' own: the folders it made, removed.
extern "C" __declspec(dllexport) UINT __stdcall RollBackFolders(MSIHANDLE) {
    Journal::undo(FolderJournalKey);
    return ERROR_SUCCESS;
}

// The commit of either: the changes stay, the journal goes, and with it the product's key
// once nothing else is left in it.
extern "C" __declspec(dllexport) UINT __stdcall CommitSettings(MSIHANDLE) {
    Journal::forget(JournalKey);
    Journal::forget(FolderJournalKey);
    installer::removeEmptyKey(Product);
    return ERROR_SUCCESS;
}

// Ends a running Korrin Client so that its file can be replaced or removed, as the setup does,
// but only a copy whose image is this installation's korrin-client.exe.
extern "C" __declspec(dllexport) UINT __stdcall CloseRunning(MSIHANDLE install) {
    auto program = property(install, L"INSTALLFOLDER") + L"korrin-client.exe";
    if (installer::closeRunning(program) > 0) log(install, L"ended a running " + program);
    return ERROR_SUCCESS;
}
