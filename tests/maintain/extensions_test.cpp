// Validation, order of calls and reporting of the extension actions, with
// WP-CLI scripted by the test.
#include <gtest/gtest.h>

#include "maintain/extensions.hpp"
#include "core/quote.hpp"
#include "maintain/scripted.hpp"

namespace sitewarden::maintain {
namespace {

using test::Scripted;
using Args = std::vector<std::string>;

const config::Site kSite{.Name = "shop", .Root = "/srv/shop"};

TEST(SafeSlug, AcceptsOnlyPlainFolderNames) {
    struct Case {
        std::string text;
        bool ok;
    };
    // By these cases, a slug is 1 to 128 ASCII letters, digits, dots, underscores or hyphens, and
    // does not start with a dot or a hyphen. Slashes, spaces, shell characters, newlines and
    // non-ASCII bytes are refused.
    const Case cases[] = {
        {"akismet", true},          {"hello.php", true},        {"my_plugin-2.0", true},
        {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},
        {"a/b", false},             {"../evil", false},         {".hidden", false},
        {"-rf", false},             {"--path=/", false},        {"a b", false},
        {"a;b", false},             {"na\xc3\xafve", false},    {"a\nb", false},
        {"$(id)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(safeSlug(c.text), c.ok) << quote(c.text);
}

struct Refusal {
    ExtensionRequest req;
    std::string error;
};

TEST(ApplyExtensions, RefusesBeforeAnyChange) {
    const Refusal cases[] = {
        {{"widget", {"a"}, "activate"}, "kind must be plugin or theme"},
        {{"plugin", {"a"}, "Update"}, "unknown action \"Update\""},
        {{"plugin", {"a"}, "remove"}, "unknown action \"remove\""},
        {{"plugin", {}, "activate"}, "choose at least one plugin"},
        {{"plugin", {"fine", "a/b"}, "delete", true}, "\"a/b\" is not a valid plugin name"},
        {{"plugin", {"-rf"}, "delete", true}, "\"-rf\" is not a valid plugin name"},
        {{"theme", {".git"}, "activate"}, "\".git\" is not a valid theme name"},
        {{"theme", {std::string(129, 'x')}, "activate"}, "\"" + std::string(129, 'x') + "\" is not a valid theme name"},
        {{"theme", {"twentyten"}, "deactivate", true},
         "a theme is switched away from, not turned off: activate another theme first, then delete this one"},
    };
    // Every refusal comes before any call, including the snapshot. Action names are
    // case-sensitive, and one bad name ("a/b" after "fine") refuses the whole request.
    for (const auto& c : cases) {
        Scripted s;
        auto got = ApplyExtensions(s.runner(), nullptr, kSite, c.req);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().text(), c.error);
        EXPECT_TRUE(s.calls.empty()) << c.error;
    }
}

TEST(ApplyExtensions, ActiveThemeIsNeverDeleted) {
    Scripted s;
    s.wp = [](const Args& a) -> Result<std::string> {
        // Only the active-theme query is answered; any other call fails with "unexpected".
        if (a == Args{"theme", "list", "--status=active", "--field=name"}) return "twentytwentythree\n";
        return fail("unexpected");
    };
    auto got = ApplyExtensions(s.runner(), nullptr, kSite,
                               {"theme", {"twentytwenty", "twentytwentythree"}, "delete", true});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "twentytwentythree is the active theme and cannot be deleted: activate another theme first");
    // Because one of the names is the active theme, the whole request is refused, so
    // "twentytwenty" is kept as well.
    EXPECT_EQ(s.calls.size(), 1u);  // only the question, no snapshot, no delete
}

TEST(ApplyExtensions, ThemesAreNotDeletedWhenTheActiveThemeIsUnknown) {
    // Both a failed query and an empty answer leave the active theme unknown, and either way no
    // theme is deleted.
    for (auto answer : {Result<std::string>(fail("exit status 1: Error: database gone")), Result<std::string>("\n")}) {
        Scripted s;
        s.wp = [&](const Args&) { return answer; };
        auto got = ApplyExtensions(s.runner(), nullptr, kSite, {"theme", {"twentytwenty"}, "delete", true});
        ASSERT_FALSE(got);
        // rfind(prefix, 0) == 0 checks that the text starts with the prefix.
        EXPECT_EQ(got.error().text().rfind("the active theme could not be read, so no theme was deleted: ", 0), 0u)
            << got.error().text();
        EXPECT_EQ(s.calls.size(), 1u);
        EXPECT_TRUE(s.backups.empty());
    }
}

TEST(ApplyExtensions, SnapshotFirstThenOneCallPerNameInOrder) {
    Scripted s;
    s.wp = [](const Args& a) -> Result<std::string> {
        // WP-CLI exits 0 here, yet the name goes into Failed with a message saying nothing was
        // installed to delete.
        if (a[2] == "gone") return "Success: Plugin already deleted.\n";  // WP-CLI exits 0 for it
        if (a[2] == "locked") return fail("exit status 1: Warning: The 'locked' plugin could not be deleted.\nError: No plugins deleted.");
        return "Deleted '" + a[2] + "' plugin.\nSuccess: Deleted 1 of 1 plugins.\n";
    };
    // The full snapshot comes first, then one call per name in the given order; a failure does not
    // stop the names after it.
    auto got = ApplyExtensions(s.runner(), nullptr, kSite, {"plugin", {"one", "gone", "locked", "two"}, "delete", true});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(s.calls, (std::vector<Args>{{"<backup full>"},
                                          {"plugin", "delete", "one"},
                                          {"plugin", "delete", "gone"},
                                          {"plugin", "delete", "locked"},
                                          {"plugin", "delete", "two"}}));
    EXPECT_EQ(got->Snapshot, "/backups/site-full");
    EXPECT_EQ(got->Done, (Args{"one", "two"}));
    ASSERT_EQ(got->Failed.size(), 2u);
    EXPECT_EQ(got->Failed["gone"], "no plugin of that name is installed, so nothing was deleted");
    // Only the first line of a failing call's error is kept, here the warning line.
    EXPECT_EQ(got->Failed["locked"], "exit status 1: Warning: The 'locked' plugin could not be deleted.");
    EXPECT_EQ(s.log,
              "Snapshot before delete plugin (full)…\n"
              "Snapshot saved: /backups/site-full\n"
              "Delete plugin one…\n  Deleted 'one' plugin.\n"
              "Delete plugin gone…\n  failed: no plugin of that name is installed, so nothing was deleted\n"
              "Delete plugin locked…\n  failed: exit status 1: Warning: The 'locked' plugin could not be deleted.\n"
              "Delete plugin two…\n  Deleted 'two' plugin.\n");
    Json j = toJson(*got);
    EXPECT_EQ(dumpJson(j),
              R"({"snapshot":"/backups/site-full","done":["one","two"],"failed":{"gone":"no plugin of that name is installed, so nothing was deleted","locked":"exit status 1: Warning: The 'locked' plugin could not be deleted."}})");
}

TEST(ApplyExtensions, FailedSnapshotChangesNothing) {
    Scripted s;
    s.wp = [](const Args&) -> Result<std::string> { return "Success\n"; };
    // An update with a snapshot requested: if the backup fails, it is the only call made.
    s.backup = [](const std::string&) -> Result<std::string> { return fail("write manifest: no space left on device"); };
    auto got = ApplyExtensions(s.runner(), nullptr, kSite, {"plugin", {"akismet"}, "update", true});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "the snapshot before update plugin failed, so nothing was changed: write manifest: no space left on device");
    EXPECT_EQ(s.calls, (std::vector<Args>{{"<backup full>"}}));
}

TEST(ApplyExtensions, NoSnapshotUnlessAskedAndNullDoneWhenNothingWorked) {
    Scripted s;
    // With snapshot false, no backup is taken and the JSON has no snapshot key. An empty Done is
    // written as null, and "not prepared" is what an unprepared Scripted returns.
    auto got = ApplyExtensions(s.runner(), nullptr, kSite, {"plugin", {"a"}, "activate", false});
    ASSERT_TRUE(got);
    EXPECT_TRUE(s.backups.empty());
    EXPECT_EQ(dumpJson(toJson(*got)), R"({"done":null,"failed":{"a":"exit status 1: Error: not prepared"}})");
}

TEST(ParseExtensions, ReadsWhatWPCLIPrints) {
    // A deprecation notice ahead of the list, and a must-use plugin whose
    // update fields WP-CLI gives as false and null.
    auto got = parseExtensions(
        "PHP Deprecated:  Creation of dynamic property in /srv/x.php on line 3\n"
        R"([{"name":"akismet","title":"Akismet","status":"active","version":"5.0","update":"available","update_version":"5.1","auto_update":"off"},)"
        R"({"name":"mu-helper","title":"","status":"must-use","version":"","update":false,"update_version":null,"auto_update":false}])",
        "plugin");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(dumpJson(toJson((*got)[0])),
              R"({"name":"akismet","title":"Akismet","status":"active","version":"5.0","update":"available","update_version":"5.1","kind":"plugin","auto_update":"off"})");
    EXPECT_EQ(dumpJson(toJson((*got)[1])), R"({"name":"mu-helper","status":"must-use","version":"","update":"","kind":"plugin"})");

    // Empty input, whitespace and an empty array all give an empty list; text with no JSON is an
    // error starting with "read <kind> list: ".
    for (const char* empty : {"", "  \n", "[]"}) {
        auto none = parseExtensions(empty, "theme");
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
    auto bad = parseExtensions("Error: no such thing", "theme");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("read theme list: ", 0), 0u) << bad.error().text();
}

TEST(ListExtensions, PluginsThenThemesWithTheirKind) {
    Scripted s;
    s.wp = [](const Args& a) -> Result<std::string> {
        // Each answer is named after the first argument, so "plugin-one" shows which list the
        // entry came from.
        return "[{\"name\":\"" + a[0] + "-one\",\"status\":\"inactive\",\"version\":\"1\",\"update\":\"none\"}]";
    };
    auto got = ListExtensions(s.runner(), nullptr, kSite);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Name, "plugin-one");
    EXPECT_EQ((*got)[0].Kind, "plugin");
    EXPECT_EQ((*got)[1].Kind, "theme");
    const std::string fields = "--fields=name,title,status,version,update,update_version,auto_update";
    // Plugins are listed before themes, with the same JSON fields requested for each.
    EXPECT_EQ(s.calls, (std::vector<Args>{{"plugin", "list", "--format=json", fields},
                                          {"theme", "list", "--format=json", fields}}));

    s.wp = [](const Args&) -> Result<std::string> { return fail("exit status 255: Error: Error establishing a database connection."); };
    auto failed = ListExtensions(s.runner(), nullptr, kSite);
    ASSERT_FALSE(failed);
    // The plugin listing fails first, and its error is returned with "list plugins: " in front.
    EXPECT_EQ(failed.error().text(), "list plugins: exit status 255: Error: Error establishing a database connection.");
}

}  // namespace
}  // namespace sitewarden::maintain
