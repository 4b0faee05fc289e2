#include "networking/networking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_printer/pki.h"
#include "networking/file_stamp.h"

namespace {

using networking::findIPv4;
using networking::InterfaceAddresses;
using networking::RawInterface;
using networking::selectInterfaces;

TEST(FindIPv4, ReturnsTheLeftmostMatch) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.168.1.20/24", "192.168.1.20"},
        {"10.42.0.1", "10.42.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0/0", "0.0.0.0"},
        {"fe80::1/64", ""},
        {"::ffff:10.1.2.3/128", "10.1.2.3"},
        {"256.1.1.1", "56.1.1.1"},  // unanchored: the match starts inside
        {"1.2.3.4.5", "1.2.3.4"},
        {"01.2.3.4", "1.2.3.4"},  // no octet is written with a leading zero
        {"300.300.300.300", ""},
        {"a 9.8.7.6 and 1.1.1.1", "9.8.7.6"},
        {"1.2.3", ""},
        {"", ""},
    };
    for (const auto& [text, found] : cases) EXPECT_EQ(findIPv4(text), found) << text;
}

TEST(SelectInterfaces, KeepsOnlyIPv4BearingAddresses) {
    std::vector<RawInterface> raw = {
        {"lo", std::vector<std::string>{"127.0.0.1/8", "::1/128"}},
        {"v6only", std::vector<std::string>{"fe80::1/64", "2001:db8::5/64"}},
        {"Wi-Fi", std::vector<std::string>{"192.168.1.20/24", "fe80::1/64"}},
        {"down", std::vector<std::string>{"10.9.9.9/16"}},
        {"link-local", std::vector<std::string>{"169.254.10.20/16"}},
        {"anycast", std::vector<std::string>{"192.0.2.7"}},
        {"two", std::vector<std::string>{"10.1.2.3/8", "10.42.1.5/24"}},
        {"no addresses", std::vector<std::string>{}},
        {"query failed", std::nullopt},
    };
    InterfaceAddresses expected = {
        {"lo", {"127.0.0.1/8"}},    {"Wi-Fi", {"192.168.1.20/24"}},
        {"down", {"10.9.9.9/16"}},  {"link-local", {"169.254.10.20/16"}},
        {"anycast", {"192.0.2.7"}}, {"two", {"10.1.2.3/8", "10.42.1.5/24"}},
    };
    EXPECT_EQ(selectInterfaces(raw), expected);
    EXPECT_TRUE(selectInterfaces(std::nullopt).empty());  // the enumeration itself failed
    EXPECT_TRUE(selectInterfaces(std::vector<RawInterface>{}).empty());
}

TEST(GetValidInterfaces, ListsThisMachinesLoopback) {
    auto found = networking::GetValidInterfaces();
    ASSERT_TRUE(found.count("lo"));
    EXPECT_EQ(found["lo"], std::vector<std::string>{"127.0.0.1/8"});
    for (const auto& [name, addresses] : found) {
        EXPECT_FALSE(addresses.empty()) << name;
        for (const auto& address : addresses) EXPECT_NE(findIPv4(address), "") << address;
    }
}

// Changes that keep the size and the modification time, as `cp -p` or `rsync -t` make them.
TEST(SettledStamp, ChangesOnceTheFileChangedAndNeverWhileItJustDid) {
    using namespace std::chrono_literals;
    const auto settled = 1s;
    auto settle = [&] { std::this_thread::sleep_for(settled + 100ms); };
    auto stampOf = [&](const std::string& file) { return networking::settledStamp(file, settled); };
    const std::vector<std::pair<const char*, void (*)(const std::string&)>> changes = {
        {"unchanged", [](const std::string&) {}},
        {"rewritten in place",
         [](const std::string& file) {
             auto written = std::filesystem::last_write_time(file);
             std::ofstream(file, std::ios::binary) << "BBBB";
             std::filesystem::last_write_time(file, written);
         }},
        {"replaced by a rename",
         [](const std::string& file) {
             std::ofstream(file + ".new", std::ios::binary) << "BBBB";
             std::filesystem::last_write_time(file + ".new",
                                              std::filesystem::last_write_time(file));
             std::filesystem::rename(file + ".new", file);
         }},
    };
    std::vector<std::string> files;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        files.push_back(support::writeTempFile("f", "AAAA"));
    }
    EXPECT_EQ(stampOf(files[0]), std::nullopt) << "just written";
    EXPECT_EQ(stampOf(files[0] + ".missing"), std::nullopt);
    settle();
    std::vector<std::optional<networking::FileStamp>> before;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        before.push_back(stampOf(files[i]));
        ASSERT_TRUE(before.back()) << changes[i].first;
        changes[i].second(files[i]);
        EXPECT_EQ(stampOf(files[i]).has_value(), i == 0) << changes[i].first;
    }
    settle();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto after = stampOf(files[i]);
        ASSERT_TRUE(after) << changes[i].first;
        EXPECT_EQ(*after == *before[i], i == 0) << changes[i].first;
    }
}

// Whatever is put in the file's place, the read ends at once and at the limit.
TEST(ReadWholeFile, ReadsOnlyARegularFileUpToTheLimit) {
    using namespace std::chrono_literals;
    auto big = support::writeTempFile("big", std::string(2048, 'x'));
    auto fits = support::writeTempFile("fits", std::string(1024, 'x'));
    auto pipe = std::filesystem::path(fits).parent_path() / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fits, ""},
        {big, "is larger than 1 KiB"},
        {pipe.string(), "cannot be read"},
        {"/dev/zero", "cannot be read"},
        {fits + ".missing", "cannot be opened"},
    };
    for (const auto& [file, error] : cases) {
        auto read = networking::readWholeFile(file, 1s, 1024);
        EXPECT_EQ(read.Error, error) << file;
        EXPECT_EQ(read.Bytes.size(), error.empty() ? 1024u : 0u) << file;
    }
}

}  // namespace
