#pragma once

// What the installers (the MSI package's deferred actions, the setup) read and change on the PC:
// values under HKLM (in the 64-bit view where there is one) and files in the install folder,
// which are opened without following links. Every change goes through a Journal, which first
// records what was there, so that a rollback puts back exactly that.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace installer {

using Bytes = std::string;

struct Value {
    DWORD Type = REG_NONE;
    Bytes Data;
};

std::optional<Value> readValue(const std::wstring& key, const std::wstring& name);
std::optional<std::wstring> readString(const std::wstring& key, const std::wstring& name);
bool keyExists(const std::wstring& key);
// The names of KEY's values that are numbers from 1 (a list policy's entries), in their order.
std::vector<std::wstring> numberedValues(const std::wstring& key);

// A file's bytes (nullopt: missing); REFUSED is set, and nothing read, when the name is a link
// or another reparse point, or a file that is there but cannot be read (nor so written over).
std::optional<Bytes> readFile(const std::wstring& path, bool& refused);
// Whether PATH is a link or another reparse point (a junction, say).
bool isReparsePoint(const std::wstring& path);

// Removes KEY when it holds nothing, or (WITHVALUES) nothing but values; not journaled.
void removeEmptyKey(const std::wstring& key, bool withValues = false);

class Journal {
  public:
    // The journal kept at KEY under HKLM; a new one starts empty.
    explicit Journal(std::wstring key);

    bool setValue(const std::wstring& key, const std::wstring& name, const Value& value);
    bool setString(const std::wstring& key, const std::wstring& name, const std::wstring& text);
    bool deleteValue(const std::wstring& key, const std::wstring& name);
    // Removes KEY when nothing is left in it (true also when it stays or is not there).
    bool removeIfEmpty(const std::wstring& key);
    // Writes a file that is missing or a plain one; refuses a link.
    bool writeFile(const std::wstring& path, const Bytes& bytes);
    bool deleteFile(const std::wstring& path);
    // Records FOLDER, made just now, for a rollback to remove (while it is empty).
    bool madeFolder(const std::wstring& folder);

    // What could not be changed, each as "HKLM\\KEY\\NAME" or a file's path, in order.
    const std::vector<std::wstring>& failures() const { return failures_; }

    // Puts back what the journal at KEY records, the last change first, and forgets it.
    static void undo(const std::wstring& key);
    // Forgets the journal at KEY: its changes stay.
    static void forget(const std::wstring& key);

  private:
    bool record(const std::wstring& kind, const std::wstring& where, const std::wstring& name,
                const std::optional<Value>& before);
    bool recordMissingKeys(const std::wstring& key);
    bool failed(const std::wstring& what);

    std::wstring key_;
    int next_ = 0;
    std::vector<std::wstring> failures_;
};

}  // namespace installer
