/*
 * Exercises the SSH server endpoints through one Server per test whose HOME points into a
 * temporary folder, so the ~/.ssh/config there is what gets read and rewritten. Entries saved
 * through the API are listed as managed and can be removed again. Hand-written hosts are listed
 * but refused for removal. Further tests cover wrong methods, malformed or oversized bodies, empty
 * listings and the 500 returned when HOME is unset.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "dashboard/server.hpp"
#include "support/api.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::dashboard {
namespace {

using test::call;
using test::readText;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;

// The env guards are declared before the store and the Server, so both are built after HOME and
// VANTOR_BACKUPS point into the temporary folder.
class ServersApi : public ::testing::Test {
protected:
    TempDir t;
    ScopedEnv home{"HOME", (t / "home").c_str()};
    ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    Server server{store};
    // This is the SSH client config under the test's HOME, not the dashboard's own config file.
    std::string configPath() const { return (t / "home/.ssh/config").string(); }
};

TEST_F(ServersApi, ListSaveRemove) {
    writeText(configPath(), "Host hand\n  HostName 10.0.0.1\n  User me\n");
    // Alias and hostname are trimmed before saving. The identity is written to the file in its ~
    // form but listed expanded under HOME.
    auto saved = call(server, "POST", "/api/servers/save",
                      R"({"alias":" web ","hostname":" 203.0.113.9 ","user":"anna","port":2222,"identity":"~/.ssh/k"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, "{\"status\":\"saved\",\"configPath\":\"" + configPath() + "\"}\n");
    EXPECT_NE(readText(configPath()).find("    IdentityFile ~/.ssh/k\n"), std::string::npos);

    auto list = call(server, "GET", "/api/servers");
    ASSERT_EQ(list.status, 200);
    // Hosts are listed in file order, so hand comes first. port and identity appear only when set,
    // and managed tells the saved entry from the hand-written one.
    EXPECT_EQ(Json::parse(list.body)["servers"].dump(),
              R"([{"alias":"hand","hostname":"10.0.0.1","user":"me","managed":false},)"
              R"({"alias":"web","hostname":"203.0.113.9","user":"anna","port":2222,"identity":")" +
                  (t / "home/.ssh/k").string() + R"(","managed":true}])");
    auto hosts = call(server, "GET", "/api/ssh-hosts");
    EXPECT_EQ(Json::parse(hosts.body)["hosts"].size(), 2u);

    // The alias clash is caught regardless of case and reported as 409, quoting the alias as
    // typed. A hostname containing a newline is 400, since it would start another Host block in
    // the file.
    auto clash = call(server, "POST", "/api/servers/save", R"({"alias":"HAND","hostname":"h"})");
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(Json::parse(clash.body)["error"], "that name is already used in ~/.ssh/config: HAND");
    auto bad = call(server, "POST", "/api/servers/save", R"({"alias":"x","hostname":"h\nHost *"})");
    EXPECT_EQ(bad.status, 400);

    // Refusing an unmanaged entry leaves the file byte for byte unchanged. A blank alias gets its
    // own message.
    std::string before = readText(configPath());
    auto hand = call(server, "DELETE", "/api/servers?alias=hand");
    EXPECT_EQ(hand.status, 400);
    EXPECT_EQ(Json::parse(hand.body)["error"],
              "that entry was not written by Sitewarden, so it is not removed from here. Edit ~/.ssh/config "
              "directly if you meant to delete it");
    EXPECT_EQ(readText(configPath()), before);
    EXPECT_EQ(Json::parse(call(server, "DELETE", "/api/servers?alias=%20").body)["error"], "name the server to remove");
    auto removed = call(server, "DELETE", "/api/servers?alias=web");
    EXPECT_EQ(removed.body, "{\"status\":\"removed\"}\n");
    // Removing web restores the file exactly as it was before the save.
    EXPECT_EQ(readText(configPath()), "Host hand\n  HostName 10.0.0.1\n  User me\n");
}

TEST_F(ServersApi, MethodsBodiesAndEmptyListings) {
    for (auto [method, route] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/servers/scan"}, {"PUT", "/api/servers"}, {"POST", "/api/ssh-keys"},
             {"GET", "/api/servers/save"}, {"DELETE", "/api/ssh-hosts"}}) {
        auto res = call(server, method, route);
        EXPECT_EQ(res.status, 405) << method << " " << route;
    }
    // A 9000-byte hostname, malformed JSON and a string where a number is expected are each
    // rejected with 400.
    EXPECT_EQ(call(server, "POST", "/api/servers/scan", "{\"hostname\":\"" + std::string(9000, 'a') + "\"}").status, 400);
    EXPECT_EQ(call(server, "POST", "/api/servers/scan", "{nope").status, 400);
    EXPECT_EQ(call(server, "POST", "/api/servers/scan", R"({"port":"22"})").status, 400);
    auto scan = call(server, "POST", "/api/servers/scan", "{}");
    EXPECT_EQ(Json::parse(scan.body)["error"], "fill in the server address first");
    EXPECT_EQ(call(server, "GET", "/api/servers").body, "{\"servers\":[],\"configPath\":\"" + configPath() + "\"}\n");
    EXPECT_EQ(call(server, "GET", "/api/ssh-keys").body, "{\"keys\":[]}\n");
    EXPECT_EQ(call(server, "GET", "/api/ssh-hosts").body, "{\"hosts\":[]}\n");
    // A connection test that cannot proceed still answers 200, with ok false and the reason in
    // detail.
    auto test = call(server, "POST", "/api/servers/test", R"({"hostname":"h"})");
    EXPECT_EQ(test.status, 200);
    EXPECT_EQ(test.body, "{\"ok\":false,\"detail\":\"fill in the username for the server first\"}\n");
    // A user starting with '-' is refused with 400, so it cannot be taken as an ssh option.
    auto key = call(server, "POST", "/api/servers/key", R"({"hostname":"h","user":"-oProxyCommand=x"})");
    EXPECT_EQ(key.status, 400);
}

// With HOME unset the SSH config path cannot be found, so both listing and scanning fail with 500.
TEST_F(ServersApi, NoHomeIsAServerError) {
    ScopedEnv none("HOME", nullptr);
    EXPECT_EQ(call(server, "GET", "/api/servers").status, 500);
    EXPECT_EQ(call(server, "POST", "/api/servers/scan", "{}").status, 500);
}

}  // namespace
}  // namespace sitewarden::dashboard
