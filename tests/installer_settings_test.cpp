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

// Firefox keeps a URI's host without the port, and an IPv6 address without its brackets.
TEST(InstallerSettings, FirefoxListsTheHostAsFirefoxReadsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://app.example.com", "app.example.com"},
        {"http://localhost:5173", "localhost"},
        {"https://b.example:8443", "b.example"},
        {"http://127.0.0.1:8080", "127.0.0.1"},
        {"http://[::1]:8080", "::1"},
        {"https://[2001:db8::1]", "2001:db8::1"},
    };
    for (const auto& [origin, host] : cases) {
        auto checked = checkSettings(origin, "", "");
        ASSERT_EQ(checked.Error, "") << origin;
        EXPECT_EQ(installer::firefoxHost(checked.Value.Origins.at(0)), host) << origin;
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

// What a user who is not an administrator gives the MSI package (a repair, a modify, an
// elevated install): each property the same as remembered, different, or absent, by an
// administrator and by such a user.
TEST(InstallerSettings, OnlyAnAdministratorChangesASetting) {
    const installer::Given remembered{"https://a.example,https://b.example", "", "0"};
    struct Case {
        installer::Given Given;
        std::string Refused;  // the property named, or empty: applied
    };
    const std::vector<Case> cases = {
        // absent: the remembered values stay
        {{"", "", ""}, ""},
        // the same, as typed differently or as what it means
        {{"https://a.example,https://b.example", "", "0"}, ""},
        {{" https://A.example , https://b.example", "1", "0"}, ""},
        // different
        {{"https://evil.example", "", ""}, "ORIGINS"},
        {{"https://a.example,https://b.example,https://evil.example", "", ""}, "ORIGINS"},
        {{"https://b.example,https://a.example", "", ""}, "ORIGINS"},
        {{"*", "", ""}, "ORIGINS"},
        {{"", "0", ""}, "BROWSERPOLICY"},
        {{"", "", "1"}, "AUTOSTART"},
        {{"", "", "yes"}, "AUTOSTART"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Given.Origins + "|" + c.Given.BrowserPolicy + "|" + c.Given.Autostart);
        EXPECT_EQ(installer::checkUserControl(c.Given, remembered, {}, false), "");
        auto refused = installer::checkUserControl(c.Given, remembered, {}, true);
        if (c.Refused.empty()) {
            EXPECT_EQ(refused, "");
        } else {
            EXPECT_NE(refused.find("only an administrator may change " + c.Refused + ":"),
                      std::string::npos)
                << refused;
        }
    }
    // Nothing remembered (a first installation, elevated for a user who is not an
    // administrator): only the defaults are that user's to give.
    const installer::Given none;
    EXPECT_EQ(installer::checkUserControl({"", "1", "1"}, none, none, true), "");
    EXPECT_NE(installer::checkUserControl({"https://a.example", "", ""}, none, none, true), "");
    EXPECT_NE(installer::checkUserControl({"", "0", ""}, none, none, true), "");
    EXPECT_EQ(installer::checkUserControl({"https://a.example", "0", "0"}, none, none, false), "");
}

// The same, for a package whose own Property table (with the administrator's transforms)
// holds settings: those are the administrator's, applied as they stand; anything else such a
// user gives is still refused.
TEST(InstallerSettings, ThePackagesOwnSettingsAreTheAdministrators) {
    const installer::Given packaged{"https://app.example,https://b.example", "0", "0"};
    struct Case {
        installer::Given Given, Remembered;
        std::string Refused;            // the property named, or empty: applied
        installer::Given Applied = {};  // what is applied when not refused
    };
    const std::vector<Case> cases = {
        // a first installation assigned with a transform
        {packaged, {}, "", packaged},
        {{" https://APP.example, https://b.example", "0", "0"}, {}, "", packaged},
        // a repair after an upgrade that changed the transform's origins
        {packaged, {"https://old.example", "", "0"}, "", packaged},
        // the remembered text wins where both mean the same
        {{"", "", ""}, {"https://old.example", "1", "0"}, "", {"https://old.example", "1", "0"}},
        // nothing given, nothing remembered: the package's own
        {{"", "", ""}, {}, "", packaged},
        {{"https://app.example,https://b.example", "", ""},
         {"https://app.example , https://b.example", "1", "1"},
         "",
         {"https://app.example , https://b.example", "1", "1"}},
        // neither
        {{"https://evil.example", "0", "0"}, {}, "ORIGINS"},
        {{"https://app.example,https://b.example,https://evil.example", "0", "0"}, {}, "ORIGINS"},
        {{"https://app.example,https://b.example", "1", "0"}, {"", "0", ""}, "BROWSERPOLICY"},
        {{"https://app.example,https://b.example", "0", "1"}, {}, "AUTOSTART"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Given.Origins + "|" + c.Given.BrowserPolicy + "|" + c.Given.Autostart);
        auto refused = installer::checkUserControl(c.Given, c.Remembered, packaged, true);
        if (!c.Refused.empty()) {
            EXPECT_NE(refused.find("only an administrator may change " + c.Refused + ":"),
                      std::string::npos)
                << refused;
            continue;
        }
        EXPECT_EQ(refused, "");
        auto applied = installer::userControlled(c.Given, c.Remembered, packaged);
        EXPECT_EQ(applied.Origins, c.Applied.Origins);
        EXPECT_EQ(applied.BrowserPolicy, c.Applied.BrowserPolicy);
        EXPECT_EQ(applied.Autostart, c.Applied.Autostart);
    }
}

TEST(InstallerSettings, AnUpgradeGoesWhereTheProgramIs) {
    struct Case {
        std::string Typed, Remembered, Installed, Folder, Error;
    };
    const std::vector<Case> cases = {
        {"", "", "", "", ""},  // a first installation: the package's default
        {"D:\\Apps\\Korrin\\", "", "", "D:\\Apps\\Korrin\\", ""},
        {"", "D:\\Korrin\\", "", "D:\\Korrin\\", ""},
        // a release that recorded no folder
        {"", "", "D:\\Korrin\\", "D:\\Korrin\\", ""},
        {"", "C:\\Program Files\\Korrin Client\\", "D:\\Korrin", "D:\\Korrin\\", ""},
        {"d:\\korrin", "", "D:\\Korrin\\", "D:\\Korrin\\", ""},
        {"C:\\Program Files\\Korrin Client\\", "", "D:\\Korrin\\", "",
         "Korrin Client is installed in D:\\Korrin\\, and this installation was given "
         "INSTALLFOLDER=C:\\Program Files\\Korrin Client\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Typed + "|" + c.Remembered + "|" + c.Installed);
        auto chosen = installer::chooseFolder(c.Typed, c.Remembered, c.Installed);
        EXPECT_EQ(chosen.Folder, c.Folder);
        if (c.Error.empty()) {
            EXPECT_EQ(chosen.Error, "");
        } else {
            EXPECT_NE(chosen.Error.find(c.Error), std::string::npos) << chosen.Error;
        }
    }
}

// Folders as Windows sets them up, and as a standard user could have left them.
TEST(InstallerSettings, AFolderOthersCanChangeIsRefused) {
    using installer::Ace;
    using installer::PathStep;
    const std::string system = "S-1-5-18", admins = "S-1-5-32-544", users = "S-1-5-32-545",
                      authenticated = "S-1-5-11", bob = "S-1-5-21-1-2-3-1001",
                      installer = "S-1-5-21-1-2-3-500";
    const std::vector<Ace> adminsOnly = {{system, 0x1f01ff, true, false, true},
                                         {admins, 0x1f01ff, true, false, true},
                                         {users, 0x1200a9, true, false, true},
                                         {"S-1-3-0", 0x10000000, true, true, true}};
    // C:\ lets authenticated users make folders in it, which then pass Modify on.
    const PathStep root{"C:\\",
                        true,
                        {system,
                         false,
                         {{system, 0x1f01ff, true, false, true},
                          {admins, 0x1f01ff, true, false, true},
                          {users, 0x1200a9, true, false, true},
                          {authenticated, 0x4, true, false, false},
                          {authenticated, 0xe0010000, true, true, true}}}};
    const PathStep programFiles{"C:\\Program Files", true, {system, false, adminsOnly}};
    auto folder = [](std::string path, std::string owner, std::vector<Ace> aces) {
        return PathStep{std::move(path), true, {std::move(owner), false, std::move(aces)}};
    };
    auto missing = [](std::string path) { return PathStep{std::move(path), false, {}}; };
    auto withAce = [](std::vector<Ace> aces, Ace more) {
        aces.push_back(std::move(more));
        return aces;
    };
    struct Case {
        std::string Name;
        std::vector<PathStep> Steps;
        std::string Refused;  // what the refusal says, or empty: accepted
    };
    const std::vector<Case> cases = {
        {"Program Files",
         {root, programFiles, folder("C:\\Program Files\\Korrin Client", admins, adminsOnly)},
         ""},
        {"not there yet in Program Files",
         {root, programFiles, missing("C:\\Program Files\\Korrin Client")},
         ""},
        {"two levels not there yet",
         {root, programFiles, missing("C:\\Program Files\\Vendor"),
          missing("C:\\Program Files\\Vendor\\Korrin")},
         ""},
        {"owned by the installing administrator",
         {root, programFiles, folder("C:\\Program Files\\K", installer, adminsOnly)},
         ""},
        // The installer makes it, with permissions that pass nothing of C:\'s on; one that a
        // user made first is checked when the installer finds it there (the cases below).
        {"not there yet under C:\\", {root, missing("C:\\Korrin")}, ""},
        {"two levels not there yet under C:\\",
         {root, missing("C:\\Vendor"), missing("C:\\Vendor\\Korrin")},
         ""},
        {"not there yet below a folder that passes Modify on",
         {root,
          folder("C:\\Tools", admins, withAce(adminsOnly, {users, 0xe0010000, true, true, true})),
          missing("C:\\Tools\\Korrin")},
         ""},
        {"not there yet below a folder whose folders a user may remove",
         {root, folder("C:\\Tools", admins, withAce(adminsOnly, {bob, 0x40, true, false, false})),
          missing("C:\\Tools\\Korrin")},
         "could rename or remove C:\\Tools, and C:\\Tools\\Korrin with it: install elsewhere"},
        {"not there yet below a folder a user may take over",
         {root,
          folder("C:\\Tools", admins, withAce(adminsOnly, {bob, 0x80000, true, false, false})),
          missing("C:\\Tools\\Korrin")},
         "could rename or remove C:\\Tools"},
        {"not there yet below a folder a user made",
         {root, folder("C:\\Tools", bob, adminsOnly), missing("C:\\Tools\\Korrin")},
         "C:\\Tools is owned by S-1-5-21-1-2-3-1001, who is not an administrator: install "
         "elsewhere"},
        {"made by the installer under C:\\",
         {root, folder("C:\\Korrin", system,
                       {{system, 0x1f01ff, true, false, true},
                        {admins, 0x1f01ff, true, false, true},
                        {users, 0x1200a9, true, false, true}})},
         ""},
        {"made under C:\\ as Windows makes it",
         {root, folder("C:\\Korrin", admins,
                       withAce(adminsOnly, {authenticated, 0x1301bf, true, false, true}))},
         "C:\\Korrin may be changed by Authenticated Users (S-1-5-11), who is not an "
         "administrator: remove C:\\Korrin (the installer then makes it"},
        {"made by a standard user",
         {root, folder("C:\\Korrin", bob, adminsOnly)},
         "C:\\Korrin is owned by S-1-5-21-1-2-3-1001, who is not an administrator: remove "
         "C:\\Korrin"},
        {"files made inside writable by users",
         {root, programFiles,
          folder("C:\\Program Files\\K", admins,
                 withAce(adminsOnly, {users, 0x2, true, true, true}))},
         "may be changed by Users (S-1-5-32-545)"},
        {"no permissions",
         {root, programFiles, PathStep{"C:\\Program Files\\K", true, {admins, true, {}}}},
         "C:\\Program Files\\K has no permissions"},
        {"a folder above that a user may rename",
         {root, folder("C:\\Tools", admins, withAce(adminsOnly, {bob, 0x40, true, false, false})),
          folder("C:\\Tools\\Korrin", admins, adminsOnly)},
         "could rename or remove C:\\Tools, and C:\\Tools\\Korrin with it"},
        {"a folder above owned by a user",
         {root, folder("C:\\Users\\bob", bob, adminsOnly),
          folder("C:\\Users\\bob\\Korrin", admins, adminsOnly)},
         "C:\\Users\\bob is owned by S-1-5-21-1-2-3-1001"},
        // A data drive's root, as Windows formats it, lets every user modify it; a folder
        // below it that only administrators may change is sound all the same.
        {"below a root that users may modify",
         {PathStep{
              "D:\\",
              true,
              {admins, false, withAce(adminsOnly, {authenticated, 0x1301bf, true, false, true})}},
          folder("D:\\Apps", admins, adminsOnly), folder("D:\\Apps\\Korrin", admins, adminsOnly)},
         ""},
        {"not there yet below a root that users may modify",
         {PathStep{
              "D:\\",
              true,
              {admins, false, withAce(adminsOnly, {authenticated, 0x1301bf, true, false, true})}},
          missing("D:\\Korrin")},
         ""},
        {"below a folder that users may modify",
         {root,
          folder("D:\\Apps", admins,
                 withAce(adminsOnly, {authenticated, 0x1301bf, true, false, true})),
          folder("D:\\Apps\\Korrin", admins, adminsOnly)},
         "could rename or remove D:\\Apps"},
        {"a user denied nothing more than reading",
         {root, programFiles,
          folder("C:\\Program Files\\K", admins,
                 withAce(adminsOnly, {bob, 0x1f01ff, false, false, true}))},
         ""},
        {"nothing there at all", {missing("Q:\\"), missing("Q:\\Korrin")}, "no folder on the way"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto refused = installer::checkFolderSecurity(c.Steps, {installer});
        if (c.Refused.empty()) {
            EXPECT_EQ(refused, "");
        } else {
            EXPECT_NE(refused.find(c.Refused), std::string::npos) << refused;
        }
    }
}

}  // namespace
