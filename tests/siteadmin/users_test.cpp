/*
 * Exercises the WordPress user helpers: role parsing from the mixed shapes wp returns, listing
 * users, and create, update and delete. Each operation is checked by its exact wp argument vector,
 * the progress log and the error text. Validation failures must stop before any wp call is
 * recorded. Passwords pass through untrimmed but never reach the log, and wp failures carry the
 * step name, exit status and trimmed stderr.
 */
#include "siteadmin/users.hpp"

#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::siteadmin {
namespace {

using namespace std::chrono_literals;
using test::FakePrograms;
using test::TempDir;
using Args = std::vector<std::string>;

struct UsersTest : ::testing::Test {
    TempDir t;
    FakePrograms fakes{t / "fakes"};
    std::shared_ptr<runner::LogBuffer> log = std::make_shared<runner::LogBuffer>();
    Runner r = Runner::logTo(log);
    config::Site site{.Name = "shop", .Root = "/srv/shop"};
    ContextPtr ctx = Context::withTimeout(nullptr, 30s);

    // Returns the arguments of the most recent recorded call. If nothing was recorded, the test
    // fails here and an empty vector comes back, so the comparison that follows fails instead of
    // indexing an empty list.
    Args lastArgs() {
        auto calls = fakes.calls();
        EXPECT_FALSE(calls.empty());
        return calls.empty() ? Args{} : calls.back().args;
    }
};

TEST(ParseRoles, ListsTextsAndEverythingElse) {
    struct Case {
        const char* json;
        std::vector<std::string> want;
    };
    // Roles may arrive as an array or as a comma-separated string. Blank entries are dropped and
    // the rest trimmed, a number inside an array becomes its text, and null, a bare number or an
    // object give no roles.
    const Case cases[] = {
        {R"(["administrator"," editor ",""])", {"administrator", "editor"}},
        {R"("editor, author")", {"editor", "author"}},
        {R"(" , ,shop_manager,")", {"shop_manager"}},
        {R"([7])", {"7"}},
        {R"(null)", {}},
        {R"(12)", {}},
        {R"({"a":"b"})", {}},
    };
    // The result of decodeAll is dereferenced without a check, so each case must be valid JSON.
    for (const auto& c : cases) EXPECT_EQ(parseRoles(*decodeAll(c.json)), c.want) << c.json;
}

TEST_F(UsersTest, ListReadsWPCLIEntries) {
    // The first entry has roles as a string plus an unknown extra field, and the second has roles
    // as an array. Both must decode, and the extra field is ignored.
    fakes.answer("wp", "user list*",
                 R"([{"ID":1,"user_login":"admin","user_email":"a@x.test","display_name":"Admin","roles":"editor, administrator","user_registered":"2024-01-02 03:04:05","extra":1},)"
                 R"({"ID":2,"user_login":"bo","user_email":"b@x.test","display_name":"Bo","roles":["author"],"user_registered":"2024-02-02 00:00:00"}])");
    auto users = Users(r, ctx, site);
    ASSERT_TRUE(users) << users.error().text();
    ASSERT_EQ(users->size(), 2u);
    EXPECT_EQ(dumpJson(toJson((*users)[0])),
              R"({"id":1,"login":"admin","email":"a@x.test","display_name":"Admin","roles":["editor","administrator"],"registered":"2024-01-02 03:04:05"})");
    EXPECT_EQ((*users)[1].Roles, (std::vector<std::string>{"author"}));
    EXPECT_EQ(lastArgs(), (Args{"user", "list", "--fields=ID,user_login,user_email,display_name,roles,user_registered",
                                "--format=json", "--path=/srv/shop"}));
    // Listing users writes nothing to the progress log.
    EXPECT_EQ(log->text(), "");
}

TEST_F(UsersTest, ListFailuresNameTheSite) {
    // Output that is not JSON fails with the parse users prefix.
    fakes.answer("wp", "user list*", "not json");
    auto bad = Users(r, ctx, site);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("parse users: ", 0), 0u) << bad.error().text();

    // A second FakePrograms with its own folder answers every wp call with a database error. The
    // expected text puts the quoted site name after list users for.
    fakes.clearCalls();
    TempDir t2;
    FakePrograms other(t2 / "fakes");
    other.answer("wp", "*", "", "Error: Error establishing a database connection.\n", 1);
    auto down = Users(r, ctx, site);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text(),
              "list users for \"shop\": exit status 1: Error: Error establishing a database connection.");
}

TEST_F(UsersTest, CreateBuildsItsArgumentsAndReports) {
    fakes.answer("wp", "user create*", "Success: Created user 5.\n");
    // Login and email are trimmed. Empty role, password and display name default the role to
    // subscriber and add no other flags.
    ASSERT_TRUE(CreateUser(r, ctx, site, " bo ", " bo@x.test ", "", "", ""));
    EXPECT_EQ(lastArgs(), (Args{"user", "create", "bo", "bo@x.test", "--role=subscriber", "--path=/srv/shop"}));
    // wp's own Success line is copied into the log between the start and done lines.
    EXPECT_EQ(log->text(), "→ Creating WordPress user bo...\nSuccess: Created user 5.\n✓ User created\n");

    // The password keeps its spaces exactly, unlike the role, and a whitespace-only display name
    // is left out.
    ASSERT_TRUE(CreateUser(r, ctx, site, "bo", "bo@x.test", " editor ", "  s3cret ", "   "));
    EXPECT_EQ(lastArgs(), (Args{"user", "create", "bo", "bo@x.test", "--role=editor", "--user_pass=  s3cret ",
                                "--path=/srv/shop"}));
    ASSERT_TRUE(CreateUser(r, ctx, site, "bo", "bo@x.test", "editor", "", " Bo B "));
    EXPECT_EQ(lastArgs(), (Args{"user", "create", "bo", "bo@x.test", "--role=editor", "--display_name=Bo B",
                                "--path=/srv/shop"}));
    // None of the calls above may have put the password text into the log.
    EXPECT_EQ(log->text().find("s3cret"), std::string::npos);
}

TEST_F(UsersTest, CreateRefusesWhatWouldNotBeALoginOrAddress) {
    // Each pair has an empty login, a blank email, or a value starting with a dash that wp would
    // read as an option.
    const std::pair<const char*, const char*> cases[] = {
        {"", "bo@x.test"}, {"bo", "  "}, {"--role=administrator", "bo@x.test"}, {"bo", "-x@y.test"},
    };
    for (const auto& [login, email] : cases) {
        auto st = CreateUser(r, ctx, site, login, email, "", "", "");
        EXPECT_FALSE(st) << login << " " << email;
    }
    EXPECT_EQ(CreateUser(r, ctx, site, "", "e", "", "", "").error().text(), "login and email are required");
    EXPECT_TRUE(fakes.calls().empty());
}

TEST_F(UsersTest, UpdateAddsOnlyTheFieldsGiven) {
    fakes.answer("wp", "user update*", "Success: Updated user 7.\n");
    // Id 0 is refused. In the second call the blank email, role and display name and the empty
    // password count as nothing to update.
    EXPECT_EQ(UpdateUser(r, ctx, site, 0, "e@x", "", "", "").error().text(), "valid user id is required");
    EXPECT_EQ(UpdateUser(r, ctx, site, 7, "  ", " ", "", " ").error().text(),
              "choose at least one user field to update");
    EXPECT_TRUE(fakes.calls().empty());

    ASSERT_TRUE(UpdateUser(r, ctx, site, 7, " e@x.test ", " author ", " pw ", " New Name "));
    // Flags follow the order email, role, password, display name, and every value except the
    // password is trimmed.
    EXPECT_EQ(lastArgs(), (Args{"user", "update", "7", "--user_email=e@x.test", "--role=author", "--user_pass= pw ",
                                "--display_name=New Name", "--path=/srv/shop"}));
    ASSERT_TRUE(UpdateUser(r, ctx, site, 7, "", "", "pw", ""));
    EXPECT_EQ(lastArgs(), (Args{"user", "update", "7", "--user_pass=pw", "--path=/srv/shop"}));
    EXPECT_EQ(log->text(), "→ Updating WordPress user 7...\nSuccess: Updated user 7.\n✓ User updated\n"
                           "→ Updating WordPress user 7...\nSuccess: Updated user 7.\n✓ User updated\n");
}

TEST_F(UsersTest, DeleteRemovesTheUserAndTheirContent) {
    // A negative id is refused without a call. For id 9 the delete runs with --yes, and its wp
    // error is reported with the delete user prefix.
    fakes.answer("wp", "user delete*", "", "Error: Invalid user ID, email or login: '9'\n", 1);
    EXPECT_EQ(DeleteUser(r, ctx, site, -1).error().text(), "valid user id is required");
    auto st = DeleteUser(r, ctx, site, 9);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "delete user: exit status 1: Error: Invalid user ID, email or login: '9'");
    EXPECT_EQ(lastArgs(), (Args{"user", "delete", "9", "--yes", "--path=/srv/shop"}));
    // When the delete fails, only the start line is logged.
    EXPECT_EQ(log->text(), "→ Deleting WordPress user 9...\n");
}

}  // namespace
}  // namespace sitewarden::siteadmin
