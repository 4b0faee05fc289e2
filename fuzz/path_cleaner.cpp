// The path cleaner: whatever the path, its clean form starts with "/", holds no empty, "."
// or ".." segment, and is its own clean form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);
    std::string clean = server::cleanPath(path);
    std::string ended = clean + "/";  // so a last "." or ".." segment shows too
    if (clean.empty() || clean[0] != '/') std::abort();
    if (clean.find("//") != clean.npos || ended.find("/./") != ended.npos ||
        ended.find("/../") != ended.npos) {
        std::abort();
    }
    if (server::cleanPath(clean) != clean) std::abort();
    return 0;
}
