// The client-state writer: its output is JSON that gives back every text it was given, and
// texts that are not UTF-8 still give valid JSON.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/json.h"

namespace {

bool isUTF8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is the texts separated by NUL bytes; the first is the version.
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            texts.emplace_back();
        } else {
            texts.back().push_back(static_cast<char>(data[i]));
        }
    }
    server::ClientStatusResponse record;
    record.ClientVersion = texts[0];
    record.NetworkInterfaces.assign(texts.begin() + 1, texts.end());
    record.PrinterNetworkInterface = static_cast<int>(texts.size()) - 2;
    record.Status = size % 2 == 0;

    auto written = nlohmann::json::parse(server::toJSON(record), nullptr, false);
    if (written.is_discarded() || !written.is_object() || written.size() != 4) std::abort();
    auto back = [&](const nlohmann::json& value, const std::string& text) {
        if (!value.is_string()) std::abort();
        if (isUTF8(text) && value.get<std::string>() != text) std::abort();
    };
    back(written["clientVersion"], record.ClientVersion);
    const auto& list = written["networkInterfaces"];
    if (!list.is_array() || list.size() != record.NetworkInterfaces.size()) std::abort();
    for (std::size_t i = 0; i < list.size(); ++i) back(list[i], record.NetworkInterfaces[i]);
    if (written["printerNetworkInterface"] != record.PrinterNetworkInterface ||
        written["status"] != record.Status) {
        std::abort();
    }
    return 0;
}
