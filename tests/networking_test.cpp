#include "networking/networking.h"

#include <gtest/gtest.h>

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

}  // namespace
