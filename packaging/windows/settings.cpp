#include "settings.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <utility>

#include "origins/rule.h"

namespace installer {
namespace {

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == text.npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Empty when TEXT is "", "0" or "1"; otherwise the error.
std::string checkSwitch(std::string_view name, std::string_view text, bool& on) {
    if (text.empty() || text == "1") return {};
    if (text == "0") {
        on = false;
        return {};
    }
    return std::string(name) + " must be 0 or 1, not \"" + std::string(text) + "\"";
}

// Whether GIVEN, when given, means for ORIGINS what REMEMBERED does.
bool sameOrigins(const std::string& given, const std::string& remembered) {
    if (given.empty() || given == remembered) return true;
    auto a = checkSettings(given, "", ""), b = checkSettings(remembered, "", "");
    return a.Error.empty() && b.Error.empty() && a.Value.Origins == b.Value.Origins;
}

bool sameSwitch(std::string_view name, const std::string& given, const std::string& remembered) {
    bool a = true, b = true;
    return given.empty() || given == remembered ||
           (checkSwitch(name, given, a).empty() && checkSwitch(name, remembered, b).empty() &&
            a == b);
}

std::string withSlash(std::string_view folder) {
    std::string text(folder);
    if (!text.empty() && text.back() != '\\') text += '\\';
    return text;
}

// Access rights (winnt.h) that change a folder, what is made in it or its permissions.
constexpr std::uint32_t AddFile = 0x2, AddSubdirectory = 0x4, DeleteChild = 0x40, Delete = 0x10000,
                        WriteDac = 0x40000, WriteOwner = 0x80000, GenericAll = 0x10000000,
                        GenericWrite = 0x40000000;
constexpr std::uint32_t Writes = AddFile | AddSubdirectory | DeleteChild | Delete | WriteDac |
                                 WriteOwner | GenericAll | GenericWrite;
// What lets someone rename or remove a folder (and all below it), or give themselves that.
constexpr std::uint32_t Moves = DeleteChild | Delete | WriteDac | WriteOwner | GenericAll;
// What an administrator can do about a refused folder PATH: the install folder itself, or one
// on the way to it.
std::string remedy(const std::string& path, bool itself) {
    if (!itself) {
        return "install elsewhere, or let no one but SYSTEM and Administrators change " + path;
    }
    return "remove " + path +
           " (the installer then makes it, with permissions that let only SYSTEM and "
           "Administrators change it), or let no one but them change it, and install again";
}

bool isTrusted(const std::string& sid, const std::string& owner,
               const std::vector<std::string>& trusted) {
    // SYSTEM, Administrators, TrustedInstaller; CREATOR OWNER stands for whoever makes a file
    // inside, the installer itself; OWNER RIGHTS for the owner.
    static constexpr std::string_view administrators[] = {
        "S-1-5-18", "S-1-5-32-544",
        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "S-1-3-0"};
    if (sid == "S-1-3-4") return sid != owner && isTrusted(owner, owner, trusted);
    return std::find(std::begin(administrators), std::end(administrators), sid) !=
               std::end(administrators) ||
           std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
}

std::string who(const std::string& sid) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"S-1-1-0", "Everyone"},
        {"S-1-5-11", "Authenticated Users"},
        {"S-1-5-32-545", "Users"},
        {"S-1-5-4", "INTERACTIVE"}};
    for (auto [known, name] : names) {
        if (sid == known) return std::string(name) + " (" + sid + ")";
    }
    return sid;
}

// The text applied for one setting under restricted control: the remembered one where GIVEN
// means it, else the package's own where GIVEN means that; nothing: refused. With nothing
// remembered, the package's own value stands in for the default.
std::optional<std::string> controlled(std::string_view name, const std::string& given,
                                      const std::string& remembered, const std::string& packaged) {
    auto same = [&](const std::string& other) {
        return name == "ORIGINS" ? sameOrigins(given, other) : sameSwitch(name, given, other);
    };
    if ((!remembered.empty() || packaged.empty()) && same(remembered)) return remembered;
    if (!packaged.empty() && same(packaged)) return packaged;
    return std::nullopt;
}

}  // namespace

std::string checkUserControl(const Given& given, const Given& remembered, const Given& packaged,
                             bool restricted) {
    if (!restricted) return {};
    std::string_view changed;
    if (!controlled("ORIGINS", given.Origins, remembered.Origins, packaged.Origins)) {
        changed = "ORIGINS";
    } else if (!controlled("BROWSERPOLICY", given.BrowserPolicy, remembered.BrowserPolicy,
                           packaged.BrowserPolicy)) {
        changed = "BROWSERPOLICY";
    } else if (!controlled("AUTOSTART", given.Autostart, remembered.Autostart,
                           packaged.Autostart)) {
        changed = "AUTOSTART";
    }
    if (changed.empty()) return {};
    return "only an administrator may change " + std::string(changed) +
           ": this installation runs for a user who is not one (without " + std::string(changed) +
           " it keeps the installed setting; to change it, run msiexec as an administrator)";
}

Given userControlled(const Given& given, const Given& remembered, const Given& packaged) {
    return {controlled("ORIGINS", given.Origins, remembered.Origins, packaged.Origins)
                .value_or(remembered.Origins),
            controlled("BROWSERPOLICY", given.BrowserPolicy, remembered.BrowserPolicy,
                       packaged.BrowserPolicy)
                .value_or(remembered.BrowserPolicy),
            controlled("AUTOSTART", given.Autostart, remembered.Autostart, packaged.Autostart)
                .value_or(remembered.Autostart)};
}

FolderChoice chooseFolder(std::string_view typed, std::string_view remembered,
                          std::string_view installed) {
    if (installed.empty()) return {std::string(typed.empty() ? remembered : typed), ""};
    if (!typed.empty() &&
        origins::lowerCase(withSlash(typed)) != origins::lowerCase(withSlash(installed))) {
        return {"", "Korrin Client is installed in " + withSlash(installed) +
                        ", and this installation was given INSTALLFOLDER=" + std::string(typed) +
                        ": give INSTALLFOLDER=" + withSlash(installed) +
                        " or none, so that the origin list and the anchor beside the program stay "
                        "in force, or uninstall it first to install elsewhere"};
    }
    return {withSlash(installed), ""};
}

std::string checkFolderSecurity(const std::vector<PathStep>& steps,
                                const std::vector<std::string>& trusted) {
    std::size_t last = steps.size();
    while (last > 0 && !steps[last - 1].Exists) --last;
    if (steps.empty() || last == 0) return "no folder on the way to the install folder exists";
    const auto& folder = steps.back().Path;
    for (std::size_t n = 0; n < last; ++n) {
        const auto& [path, exists, descriptor] = steps[n];
        bool itself = n + 1 == steps.size();
        if (!isTrusted(descriptor.Owner, descriptor.Owner, trusted)) {
            return path + " is owned by " + who(descriptor.Owner) +
                   ", who is not an administrator: " + remedy(path, itself);
        }
        if (descriptor.NullDacl) {
            return path + " has no permissions: anyone may change it: " + remedy(path, itself);
        }
        for (const auto& ace : descriptor.Aces) {
            if (!ace.Allows || isTrusted(ace.Sid, descriptor.Owner, trusted)) continue;
            bool self = !ace.InheritOnly;
            if (itself && (ace.Mask & Writes)) {
                return folder + " may be changed by " + who(ace.Sid) +
                       ", who is not an administrator: " + remedy(folder, true);
            }
            // A volume's root cannot be renamed or removed, whoever may delete it. Making a
            // folder in one on the way is no one's harm: the installer makes the missing ones
            // itself, with permissions of their own, and checks one it finds made already.
            auto moves = n == 0 ? Moves & ~Delete : Moves;
            if (!itself && self && (ace.Mask & moves)) {
                return who(ace.Sid) + ", who is not an administrator, could rename or remove " +
                       path + ", and " + folder + " with it: " + remedy(path, false);
            }
        }
    }
    return {};
}

Checked checkSettings(std::string_view origins, std::string_view browserPolicy,
                      std::string_view autostart) {
    Checked checked;
    if (!trim(origins).empty()) {
        for (std::size_t begin = 0; begin <= origins.size();) {
            auto end = std::min(origins.find(',', begin), origins.size());
            auto item = trim(origins.substr(begin, end - begin));
            auto origin = origins::lowerCase(item);
            if (item.empty()) {
                checked.Error = "ORIGINS has an empty entry (two commas, or one at an end)";
                return checked;
            }
            if (!origins::isOrigin(origin)) {
                checked.Error.append("\"").append(item).append(
                    "\" in ORIGINS is not an origin (scheme://host[:port], such as "
                    "https://app.example.com)");
                return checked;
            }
            checked.Value.Origins.push_back(origin);
            begin = end + 1;
        }
    }
    checked.Error = checkSwitch("BROWSERPOLICY", browserPolicy, checked.Value.BrowserPolicy);
    if (checked.Error.empty()) {
        checked.Error = checkSwitch("AUTOSTART", autostart, checked.Value.Autostart);
    }
    return checked;
}

std::string firefoxHost(std::string_view origin) {
    auto begin = origin.find("://");
    if (begin == origin.npos) return {};
    auto host = origin.substr(begin + 3);
    if (!host.empty() && host.front() == '[') {
        auto end = host.find(']');
        return end == host.npos ? std::string() : std::string(host.substr(1, end - 1));
    }
    return std::string(host.substr(0, host.find_first_of(":/")));
}

std::string joinOrigins(const std::vector<std::string>& origins) {
    std::string joined;
    for (const auto& origin : origins) joined += (joined.empty() ? "" : ",") + origin;
    return joined;
}

std::string encodeFields(const std::vector<std::string>& fields) {
    std::string text;
    for (const auto& field : fields) text += std::to_string(field.size()) + ":" + field;
    return text;
}

std::optional<std::vector<std::string>> decodeFields(std::string_view text) {
    std::vector<std::string> fields;
    while (!text.empty()) {
        auto colon = text.find(':');
        if (colon == 0 || colon > 9 || colon == text.npos) return std::nullopt;
        std::size_t size = 0;
        for (char c : text.substr(0, colon)) {
            if (c < '0' || c > '9') return std::nullopt;
            size = size * 10 + static_cast<std::size_t>(c - '0');
        }
        text.remove_prefix(colon + 1);
        if (size > text.size()) return std::nullopt;
        fields.emplace_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return fields;
}

Switches parseSwitches(std::string_view commandLine) {
    Switches found;
    auto lowered = origins::lowerCase(commandLine);
    for (auto [name, value] : {std::pair{"/origins=", &found.Origins},
                               std::pair{"/browserpolicy=", &found.BrowserPolicy},
                               std::pair{"/autostart=", &found.Autostart}}) {
        for (auto at = lowered.find(name); at != lowered.npos; at = lowered.find(name, at + 1)) {
            // A switch begins the line or follows a space or a quote.
            if (at > 0 && !std::isspace(static_cast<unsigned char>(lowered[at - 1])) &&
                lowered[at - 1] != '"') {
                continue;
            }
            auto begin = at + std::string_view(name).size();
            auto rest = commandLine.substr(begin);
            if (!rest.empty() && rest.front() == '"') {
                rest.remove_prefix(1);
                *value = std::string(rest.substr(0, rest.find('"')));
            } else {
                *value = std::string(rest.substr(0, rest.find_first_of(" \t\"")));
            }
            break;
        }
    }
    return found;
}

}  // namespace installer
