// What the Windows installers accept from an administrator, and how the MSI package's
// deferred actions receive it: checked by the bridge's own rule, with no value reaching another.
#include <gtest/gtest.h>

#include "settings.h"

namespace {

using installer::checkSettings;

TEST(InstallerSettings, AcceptsOriginListsAndSwitchesAsTyped) {
    struct Case {
        std::string Origins, BrowserPolicy, Autostart;
        std::vector<std::string> Listed;
        bool BrowserOn, AutostartOn;
    };
    const std::vector<Case> cases = {
        {"", "", "", {}, true, true},
        {"   ", "0", "0", {}, false, false},
        {"https://app.example.com", "1", "1", {"https://app.example.com"}, true, true},
        {"https://A.Example, http://localhost:5173 ,http://[::1]:8080",
         "",
         "0",
         {"https://a.example", "http://localhost:5173", "http://[::1]:8080"},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Origins + "|" + c.BrowserPolicy + "|" + c.Autostart);
        auto checked = checkSettings(c.Origins, c.BrowserPolicy, c.Autostart);
        EXPECT_EQ(checked.Error, "");
        EXPECT_EQ(checked.Value.Origins, c.Listed);
        EXPECT_EQ(checked.Value.BrowserPolicy, c.BrowserOn);
        EXPECT_EQ(checked.Value.Autostart, c.AutostartOn);
    }
}

TEST(InstallerSettings, RefusesAnythingElseNamingTheValue) {
    struct Case {
        std::string Origins, BrowserPolicy, Autostart, Error;
    };
    const std::vector<Case> cases = {
        {"*", "", "", "\"*\" in ORIGINS is not an origin"},
        {"https://a.example;https://b.example", "", "",
         "\"https://a.example;https://b.example\" in ORIGINS is not an origin"},
        {"https://app.example.com/", "", "", "\"https://app.example.com/\" in ORIGINS"},
        {"https://a.example,null", "", "", "\"null\" in ORIGINS"},
        {"https://a.example\r\nhttps://b.example", "", "", "in ORIGINS is not an origin"},
        {"https://a.example:123456", "", "", "\"https://a.example:123456\" in ORIGINS"},
        {"https://a.example:99999", "", "", "\"https://a.example:99999\" in ORIGINS"},
        {"https://a.example:0", "", "", "\"https://a.example:0\" in ORIGINS"},
        // The browsers' policies read a "*" host as every host.
        {"https://*", "", "", "\"https://*\" in ORIGINS"},
        {"http://*:8000", "", "", "\"http://*:8000\" in ORIGINS"},
        {"https://*.example.com", "", "", "\"https://*.example.com\" in ORIGINS"},
        {"javascript://alert(1)", "", "", "\"javascript://alert(1)\" in ORIGINS"},
        {"https://a.example,", "", "", "ORIGINS has an empty entry"},
        {",https://a.example", "", "", "ORIGINS has an empty entry"},
        {"https://a.example,,https://b.example", "", "", "ORIGINS has an empty entry"},
        {"", "false", "", "BROWSERPOLICY must be 0 or 1, not \"false\""},
        {"", "no", "", "BROWSERPOLICY must be 0 or 1, not \"no\""},
        {"", " 0", "", "BROWSERPOLICY must be 0 or 1, not \" 0\""},
        {"", "", "yes", "AUTOSTART must be 0 or 1, not \"yes\""},
        {"", "1", "00", "AUTOSTART must be 0 or 1, not \"00\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Origins + "|" + c.BrowserPolicy + "|" + c.Autostart);
        auto error = checkSettings(c.Origins, c.BrowserPolicy, c.Autostart).Error;
        EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    }
}

TEST(InstallerSettings, FieldsComeBackAsEncodedWhateverTheyHold) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"C:\\Program Files\\Korrin Client\\", "https://a.example|0", "1"},
        {"12:x", ":", "", "\r\n", std::string("a\0b", 3)},
        {std::string(1000, 'x'), "C:\\Pfad mit Ümlaut\\"},
    };
    for (const auto& fields : cases) {
        auto decoded = installer::decodeFields(installer::encodeFields(fields));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, fields);
    }
    for (const std::string broken :
         {"3:ab", "x:abc", ":abc", "2ab", "1:a2", "-1:a", "99999999999:a"}) {
        EXPECT_FALSE(installer::decodeFields(broken)) << broken;
    }
}

TEST(InstallerSettings, SetupSwitchesAreReadFromTheCommandLine) {
    struct Case {
        std::string Line;
        std::optional<std::string> Origins, BrowserPolicy, Autostart;
    };
    const std::vector<Case> cases = {
        {"\"C:\\setup.exe\" /S", {}, {}, {}},
        {"\"C:\\setup.exe\" /S /ORIGINS=https://a.example,https://b.example:8443 /AUTOSTART=0",
         "https://a.example,https://b.example:8443",
         {},
         "0"},
        {"setup.exe /origins=https://a.example /BrowserPolicy=no", "https://a.example", "no", {}},
        {"setup.exe /ORIGINS=\"https://a.example, https://b.example\" /S",
         "https://a.example, https://b.example",
         {},
         {}},
        {"setup.exe \"/ORIGINS=https://a.example\" /S", "https://a.example", {}, {}},
        {"setup.exe /ORIGINS= /S", "", {}, {}},
        // Only a switch of its own counts, not one inside another value.
        {"setup.exe /D=C:\\x/AUTOSTART=0", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        auto found = installer::parseSwitches(c.Line);
        EXPECT_EQ(found.Origins, c.Origins);
        EXPECT_EQ(found.BrowserPolicy, c.BrowserPolicy);
        EXPECT_EQ(found.Autostart, c.Autostart);
    }
}

}  // namespace
