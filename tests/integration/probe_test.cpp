// Testing and discovering sites before they are added, against a private
// sshd on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "dashboard/server.hpp"
#include "runner/probe.hpp"
#include "support/api.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::SshServer;
using test::TempDir;

// One expected row of a probe result: the check's name, whether it passed, the exact detail text,
// and whether a failure is marked fatal.
struct Expect {
    std::string name;
    bool ok;
    std::string detail;
    bool fatal;
};

// The count is compared with ASSERT first, so a result of the wrong length stops here before the
// loop indexes past the end of `got`. Each later mismatch names the row by index or check name.
void expectChecks(const std::vector<runner::Check>& got, const std::vector<Expect>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].Name, want[i].name) << i;
        EXPECT_EQ(got[i].OK, want[i].ok) << got[i].Name << ": " << got[i].Detail;
        EXPECT_EQ(got[i].Detail, want[i].detail) << got[i].Name;
        EXPECT_EQ(got[i].Fatal, want[i].fatal) << got[i].Name;
    }
}

// Two sshd servers are shared by every test in the suite. They share one remote home folder and
// differ only in the PATH their sessions see, so a test picks which one to use.
class ProbeOverSsh : public ::testing::Test {
protected:
    // The sessions see a PATH of our choosing: one with tar and a stand-in
    // wp (the survey only asks whether it is there), one without tar, and a
    // home folder holding the discovery tree.
    static void SetUpTestSuite() {
        tmp_ = std::make_unique<TempDir>();
        const fs::path tools = tmp_->path() / "tools";
        fs::create_directories(tools);
        // Symlinks to /bin make these the only programs on the session PATH. The discovery and
        // folder checks rely on find, head and sh being present.
        for (const char* p : {"tar", "sh", "find", "head"}) fs::create_symlink(std::string("/bin/") + p, tools / p);
        test::writeText(tools / "wp", "#!/bin/sh\nexit 0\n");
        // The wp script must be executable before a PATH lookup on the server can find it.
        fs::permissions(tools / "wp", fs::perms::owner_all);
        const fs::path bare = tmp_->path() / "bare";
        fs::create_directories(bare);
        // This folder has everything the tools folder has except tar and wp, which is what the
        // tools check tells apart.
        for (const char* p : {"sh", "find", "head"}) fs::create_symlink(std::string("/bin/") + p, bare / p);

        home_ = tmp_->path() / "remote-home";
        fs::create_directories(home_);
        SshServer::Options options;
        // sessionEnv fixes PATH and HOME inside every session on this server. Paths that tests
        // build from `home_` therefore exist on the server side.
        options.sessionEnv = {"PATH=" + tools.string(), "HOME=" + home_.string()};
        auto s = SshServer::start(options);
        ASSERT_TRUE(s) << s.error().text();
        server_ = std::move(*s);
        SshServer::Options noTar;
        noTar.sessionEnv = {"PATH=" + bare.string(), "HOME=" + home_.string()};
        auto b = SshServer::start(noTar);
        ASSERT_TRUE(b) << b.error().text();
        bare_ = std::move(*b);
    }
    // The servers are reset before the temporary folder that holds their PATH folders and home.
    static void TearDownTestSuite() {
        server_.reset();
        bare_.reset();
        tmp_.reset();
    }
    void SetUp() override {
        // Each test gives the local process the server's search path and home, and clears
        // SSH_AUTH_SOCK so no agent key is offered. The ScopedEnv objects restore the old values
        // when the test ends.
        path_ = std::make_unique<ScopedEnv>("PATH", server_->searchPath().c_str());
        homeEnv_ = std::make_unique<ScopedEnv>("HOME", server_->home().c_str());
        agent_ = std::make_unique<ScopedEnv>("SSH_AUTH_SOCK", nullptr);
        // Host trust and key acceptance are reset before every test, because other tests call
        // forgetHostKey and refuseKey. This keeps each test independent of run order.
        server_->trustHostKey();
        server_->acceptKey();
    }

    // These are static inline so the servers and folders built once in SetUpTestSuite are visible
    // to every test.
    static inline std::unique_ptr<TempDir> tmp_;
    static inline fs::path home_;
    static inline std::unique_ptr<SshServer> server_;
    static inline std::unique_ptr<SshServer> bare_;
    std::unique_ptr<ScopedEnv> path_, homeEnv_, agent_;
};

TEST_F(ProbeOverSsh, WordPressFolderPassesAllFiveChecks) {
    const fs::path root = home_ / "shop";
    test::writeText(root / "wp-config.php", "<?php\n");
    auto checks = runner::Probe(nullptr, server_->site(root.string()));
    expectChecks(checks, {{"Required programs on this computer", true, "", false},
                          {"SSH connection", true, "", false},
                          {"Site folder exists", true, "", false},
                          {"WordPress found", true, "", false},
                          {"Backup tools on the server", true, "", false}});
}

// The folder name holds an apostrophe and a space, so it must reach the server as one argument. A
// missing folder is fatal, yet Probe still runs and reports all five checks.
TEST_F(ProbeOverSsh, MissingFolderAndMissingConfig) {
    const std::string missing = (home_ / "it's gone").string();
    expectChecks(runner::Probe(nullptr, server_->site(missing)),
                 {{"Required programs on this computer", true, "", false},
                  {"SSH connection", true, "", false},
                  {"Site folder exists", false, missing + " does not exist on the server, or this user cannot read it.",
                   true},
                  {"WordPress found", false,
                   "No wp-config.php in " + missing + ". Check that this is the folder WordPress is installed in.",
                   false},
                  {"Backup tools on the server", true, "", false}});

    // An existing but empty folder passes the folder check (index 2) and fails the WordPress check
    // (index 3).
    const fs::path empty = home_ / "empty";
    fs::create_directories(empty);
    auto checks = runner::Probe(nullptr, server_->site(empty.string()));
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_TRUE(checks[2].OK);
    EXPECT_FALSE(checks[3].OK);
}

TEST_F(ProbeOverSsh, ServerWithoutTarFailsTheToolsCheck) {
    const fs::path root = home_ / "shop";
    test::writeText(root / "wp-config.php", "<?php\n");
    // This test switches the local PATH to the tar-less server and trusts its host key here, since
    // SetUp only does that for `server_`.
    ScopedEnv path("PATH", bare_->searchPath().c_str());
    bare_->trustHostKey();
    auto checks = runner::Probe(nullptr, bare_->site(root.string()));
    ASSERT_EQ(checks.size(), 5u);
    // The tools check is last, at index 4, and a missing tar is reported as fatal.
    EXPECT_EQ(checks[4].Name, "Backup tools on the server");
    EXPECT_FALSE(checks[4].OK);
    EXPECT_EQ(checks[4].Detail, "tar is not installed on the server. Sitewarden needs it to archive files.");
    EXPECT_TRUE(checks[4].Fatal);
}

// A fatal SSH failure ends the probe, so only the two checks run so far come back.
TEST_F(ProbeOverSsh, UnknownHostKeyAndRefusedKeyEndAfterTwoChecks) {
    const std::string root = (home_ / "shop").string();
    server_->forgetHostKey();
    expectChecks(runner::Probe(nullptr, server_->site(root)),
                 {{"Required programs on this computer", true, "", false},
                  {"SSH connection", false,
                   "The server's fingerprint is not known yet. Connect once from a terminal to confirm it, then try "
                   "again.",
                   true}});
    // Trust is restored before the key is refused, so the second probe fails for the key reason
    // alone.
    server_->trustHostKey();
    server_->refuseKey();
    expectChecks(runner::Probe(nullptr, server_->site(root)),
                 {{"Required programs on this computer", true, "", false},
                  {"SSH connection", false,
                   "The server refused the key. Check that this key is in the server's authorized_keys, and that the "
                   "user is right.",
                   true}});
}

// Each tuple puts a hostile value into one field: a host that starts with -o, a user that starts
// with -o, and a root with quotes around a command substitution. If any of them ran as an ssh
// option or as shell code, touch would create the marker.
TEST_F(ProbeOverSsh, HostileFieldsArePassedAsData) {
    const fs::path marker = tmp_->path() / "ran";
    const std::string evil = "-oProxyCommand=touch " + marker.string();
    const std::string quoted = "x'$(touch " + marker.string() + ")'";
    for (const auto& [host, user, root] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {evil, "", "/"},
             {"127.0.0.1", evil, "/"},
             {server_->host(), server_->user(), quoted},
         }) {
        config::Site site = server_->site(root);
        site.Host = host;
        // An empty user keeps the server's own user, so only the host is hostile in the first
        // tuple.
        if (!user.empty()) site.User = user;
        // The results are ignored; only the side effect on the marker matters.
        runner::Probe(nullptr, site);
        (void)runner::Discover(nullptr, site);
    }
    EXPECT_FALSE(fs::exists(marker));
}

// The expectations below show that only blog and clients/Acme.Shop/public_html are reported. The
// install under node_modules and the one six levels down are not listed.
TEST_F(ProbeOverSsh, DiscoveryFindsInstallsUnderTheHomeFolder) {
    const fs::path disco = home_ / "disco";
    test::writeText(disco / "blog/wp-config.php", "<?php\n");
    test::writeText(disco / "clients/Acme.Shop/public_html/wp-config.php", "<?php\n");
    test::writeText(disco / "app/node_modules/pkg/wp-config.php", "<?php\n");
    test::writeText(disco / "a/b/c/d/e/wp-config.php", "<?php\n");  // six levels below the home folder

    TempDir local;
    ScopedEnv backups("VANTOR_BACKUPS", (local / "Backups").c_str());
    auto store = config::Store::New((local / "cfg/config.json").string());
    ASSERT_TRUE(store);
    dashboard::Server api(*store);
    config::Site added;
    added.Name = "blog";
    // The stored root ends with a slash, yet the blog install is still reported as added. The
    // match therefore tolerates a trailing slash.
    added.Root = (disco / "blog").string() + "/";
    ASSERT_TRUE(store->Update([&](config::Config& c) -> Result<bool> {
        c.Sites["blog"] = added;
        return true;
    }));

    // Only the connection fields are sent, with no root, so discovery searches from the session's
    // home folder.
    Json body = {{"host", server_->host()}, {"user", server_->user()}, {"port", server_->port()},
                 {"identity", server_->identity()}};
    auto res = test::call(api, "POST", "/api/discover", body.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    auto j = decodeAll(res.body);
    ASSERT_TRUE(j);
    Json mine = Json::array();
    // rfind with position 0 tests for a prefix. This keeps only installs under this test's tree,
    // because the shared home also holds folders from other tests, such as shop and empty.
    for (const auto& in : (*j)["installs"])
        if (in["root"].get<std::string>().rfind(disco.string(), 0) == 0) mine.push_back(in);
    // The suggested name is derived from the folder: "Acme.Shop" becomes "acme-shop", lowercased
    // and with the dot turned into a hyphen.
    EXPECT_EQ(mine, Json::parse(R"([
        {"root": ")" + (disco / "blog").string() + R"(", "suggested": "blog", "added": true},
        {"root": ")" + (disco / "clients/Acme.Shop/public_html").string() +
                                R"(", "suggested": "acme-shop", "added": false}
    ])"));

    // A user field of 9000 characters is rejected with status 400.
    auto big = test::call(api, "POST", "/api/discover",
                          R"({"host":"127.0.0.1","user":")" + std::string(9000, 'a') + R"("})");
    EXPECT_EQ(big.status, 400) << big.body;
}

}  // namespace
}  // namespace sitewarden
