#include "browser_policy_windows.h"

#include <algorithm>
#include <iterator>

#include "settings.h"
#include "text_windows.h"

namespace installer {
namespace {

// Each entry written, as a subkey numbered from 0: Key, Name, Data. Both installers keep it here.
constexpr wchar_t PolicyRecord[] = L"SOFTWARE\\Korrin Client\\BrowserPolicy";

// The browsers' list policies (values named 1, 2, …) that allow the origins: Chrome and Edge
// 146 and later read the loopback-only one, 139 to 145 the other; Firefox lists host names.
struct ListPolicy {
    const wchar_t* Key;
    bool Hosts;
};
constexpr ListPolicy Lists[] = {
    {L"SOFTWARE\\Policies\\Google\\Chrome\\LoopbackNetworkAllowedForUrls", false},
    {L"SOFTWARE\\Policies\\Google\\Chrome\\LocalNetworkAccessAllowedForUrls", false},
    {L"SOFTWARE\\Policies\\Microsoft\\Edge\\LoopbackNetworkAllowedForUrls", false},
    {L"SOFTWARE\\Policies\\Microsoft\\Edge\\LocalNetworkAccessAllowedForUrls", false},
    {L"SOFTWARE\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess\\SkipDomains", true},
};

// An entry the package wrote, as recorded (subkeys 0, 1, … of PolicyRecord): the list's key,
// the value's name (empty once an administrator deleted or changed it) and what it holds.
struct Written {
    std::wstring Key, Name, Data;
};

std::vector<Written> readRecords() {
    std::vector<Written> records;
    for (int n = 0;; ++n) {
        auto at = std::wstring(PolicyRecord) + L"\\" + std::to_wstring(n);
        auto key = installer::readString(at, L"Key");
        if (!key) break;
        records.push_back({*key, installer::readString(at, L"Name").value_or(L""),
                           installer::readString(at, L"Data").value_or(L"")});
    }
    return records;
}

bool writeRecords(Journal& journal, std::size_t before, const std::vector<Written>& records) {
    bool written = true;
    for (std::size_t n = 0; n < std::max(before, records.size()); ++n) {
        auto at = std::wstring(PolicyRecord) + L"\\" + std::to_wstring(n);
        if (n < records.size()) {
            written &= journal.setString(at, L"Key", records[n].Key) &&
                       journal.setString(at, L"Name", records[n].Name) &&
                       journal.setString(at, L"Data", records[n].Data);
        } else {
            for (const wchar_t* value : {L"Key", L"Name", L"Data"}) {
                written &= journal.deleteValue(at, value);
            }
            written &= journal.removeIfEmpty(at);
        }
    }
    return written && journal.removeIfEmpty(PolicyRecord);
}

// Brings what the package wrote in the list at KEY in step with WANTED, and RECORDS (this
// list's) with it: an entry it wrote that is no longer wanted is withdrawn while it holds what
// was written; a wanted one is added unless listed already, or written before and deleted by an
// administrator since. The list is then numbered 1, 2, … without a gap, as Group Policy writes
// lists, so that no browser stops short of an entry.
bool syncList(Journal& journal, const std::wstring& key, const std::vector<std::wstring>& wanted,
              std::vector<Written>& records) {
    auto isWanted = [&](const std::wstring& data) {
        return std::find(wanted.begin(), wanted.end(), data) != wanted.end();
    };
    auto names = installer::numberedValues(key);
    struct Entry {
        std::wstring Data;
        Written* Record = nullptr;
    };
    std::vector<Entry> entries;
    for (const auto& name : names)
        entries.push_back({installer::readString(key, name).value_or(L"")});
    for (auto& record : records) {
        auto n = static_cast<std::size_t>(std::find(names.begin(), names.end(), record.Name) -
                                          names.begin());
        if (n < entries.size() && !entries[n].Record && entries[n].Data == record.Data) {
            entries[n].Record = &record;
        } else {
            record.Name.clear();  // the administrator's doing: not written again while wanted
        }
    }
    std::vector<Entry> kept;
    for (auto& entry : entries) {
        if (entry.Record && !isWanted(entry.Data)) {
            entry.Record->Data.clear();  // withdrawn
        } else {
            kept.push_back(entry);
        }
    }
    std::vector<Written> added;
    for (const auto& data : wanted) {
        bool known =
            std::any_of(records.begin(), records.end(),
                        [&](const Written& r) { return r.Data == data; }) ||
            std::any_of(kept.begin(), kept.end(), [&](const Entry& e) { return e.Data == data; });
        if (!known) {
            added.push_back({key, L"", data});
            kept.push_back({data});
        }
    }
    bool written = true;
    for (std::size_t n = 0; n < std::max(kept.size(), names.size()); ++n) {
        auto name = std::to_wstring(n + 1);
        if (n >= kept.size()) {
            written &= journal.deleteValue(key, names[n]);
            continue;
        }
        if (n >= names.size() || names[n] != name || entries[n].Data != kept[n].Data) {
            if (n < names.size() && names[n] != name) written &= journal.deleteValue(key, names[n]);
            written &= journal.setString(key, name, kept[n].Data);
        }
        if (kept[n].Record) kept[n].Record->Name = name;
    }
    for (auto& record : added) {
        auto at = std::find_if(kept.begin(), kept.end(),
                               [&](const Entry& e) { return !e.Record && e.Data == record.Data; });
        record.Name = std::to_wstring(at - kept.begin() + 1);
        records.push_back(record);
    }
    std::erase_if(records, [&](const Written& r) { return r.Data.empty() || !isWanted(r.Data); });
    return written && journal.removeIfEmpty(key);
}

}  // namespace

bool syncBrowserPolicy(Journal& journal, const std::vector<std::string>& origins) {
    auto all = readRecords();
    std::vector<Written> kept;
    bool written = true;
    for (const auto& list : Lists) {
        std::vector<std::wstring> wanted;
        for (const auto& origin : origins) {
            auto entry = wide(list.Hosts ? firefoxHost(origin) : origin);
            if (!entry.empty() && std::find(wanted.begin(), wanted.end(), entry) == wanted.end()) {
                wanted.push_back(entry);
            }
        }
        std::vector<Written> records;
        std::copy_if(all.begin(), all.end(), std::back_inserter(records),
                     [&](const Written& r) { return r.Key == list.Key; });
        written &= syncList(journal, list.Key, wanted, records);
        kept.insert(kept.end(), records.begin(), records.end());
    }
    return writeRecords(journal, all.size(), kept) && written;
}

}  // namespace installer
