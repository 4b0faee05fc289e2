#pragma once

// Windows' UTF-16 text and the UTF-8 that the installers' check (settings.h) works on.
#include <string>

namespace installer {

std::string utf8(const std::wstring& text);
std::wstring wide(const std::string& text);

}  // namespace installer
