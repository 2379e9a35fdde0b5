/*
 * Tests how a site's commands are launched: ssh argument lists and remote command lines, and
 * detection of a Docker Compose stack around a local root with the rewrite into a wpcli container
 * run. It also covers the environment and anonymous config given to docker, PATH lookup across
 * several names, error text built from stderr, and byte-size formatting. DockerTest points HOME
 * and TMPDIR into a temporary directory and unsets DOCKER_CONFIG, so results depend on files the
 * test makes.
 */
#include "runner/transport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "core/json.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::runner {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;
using Args = std::vector<std::string>;

config::Site remoteSite(std::string user, std::string host, int port, std::string identity) {
    config::Site s;
    s.Name = "shop";
    s.Root = "/var/www/shop";
    s.User = std::move(user);
    s.Host = std::move(host);
    s.Port = port;
    s.Identity = std::move(identity);
    return s;
}

// Returns the value of the first NAME= entry, or "<unset>" so that a missing variable is told
// apart from an empty one.
std::string envValue(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& kv : env)
        if (kv.starts_with(name + "=")) return kv.substr(name.size() + 1);
    return "<unset>";
}

// Counts NAME= entries, to prove a variable is set once and not duplicated.
int countEntries(const std::vector<std::string>& env, const std::string& name) {
    int n = 0;
    for (const auto& kv : env) n += kv.starts_with(name + "=");
    return n;
}

// Writes a shell script with owner read, write and execute bits, so a PATH search accepts it as a
// program.
void makeExecutable(const fs::path& path) {
    writeText(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
}

// The strict list starts with BatchMode and StrictHostKeyChecking. It adds -i with IdentitiesOnly
// only when an identity is set, and -p only for a nonzero port (22 is still written). It puts "--"
// before the destination and prefixes user@ only when a user is set. The plain list keeps -i, -p
// and "--" but none of the -o options.
TEST(SshArgsTest, StrictAndPlainLists) {
    struct Case {
        config::Site site;
        Args strict;
        Args plain;
    };
    const std::string cmd = "cd '/var/www/shop' && wp 'option' 'get' 'home'";
    const Case cases[] = {
        {remoteSite("deploy", "example.com", 2222, "/home/me/.ssh/id_shop"),
         {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-i", "/home/me/.ssh/id_shop", "-o",
          "IdentitiesOnly=yes", "-p", "2222", "--", "deploy@example.com", cmd},
         {"-i", "/home/me/.ssh/id_shop", "-p", "2222", "--", "deploy@example.com", cmd}},
        {remoteSite("", "example.com", 0, ""),
         {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "--", "example.com", cmd},
         {"--", "example.com", cmd}},
        // The identity is passed exactly as stored, even with a "~".
        {remoteSite("", "10.0.0.5", 22, "~/.ssh/id ed"),
         {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-i", "~/.ssh/id ed", "-o",
          "IdentitiesOnly=yes", "-p", "22", "--", "10.0.0.5", cmd},
         {"-i", "~/.ssh/id ed", "-p", "22", "--", "10.0.0.5", cmd}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sshArgs(cmd, c.site), c.strict) << c.site.Host;
        EXPECT_EQ(plainSSHArgs(cmd, c.site), c.plain) << c.site.Host;
    }
}

// The remote line is one argument that ends with a newline and then the given command. The strict
// and plain variants send identical text, and the strict one sets no environment.
TEST(SshArgsTest, RemoteCommandRunsSshWithTheLineLast) {
    auto site = remoteSite("deploy", "example.com", 0, "");
    Command cmd = remoteCommand(site, "echo 'hi'");
    ASSERT_EQ(cmd.args.size(), 8u);
    EXPECT_EQ(cmd.args[0], "ssh");
    EXPECT_EQ(Args(cmd.args.begin() + 1, cmd.args.end() - 1),
              (Args{"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "--", "deploy@example.com"}));
    EXPECT_TRUE(cmd.args.back().ends_with("\necho 'hi'")) << cmd.args.back();
    EXPECT_FALSE(cmd.env.has_value());

    Command plain = plainRemoteCommand(site, "echo 'hi'");
    EXPECT_EQ(Args(plain.args.begin(), plain.args.end() - 1), (Args{"ssh", "--", "deploy@example.com"}));
    EXPECT_EQ(plain.args.back(), cmd.args.back());
}

// Members are built in declaration order, so tmp must come before the ScopedEnv members that read
// its path.
class DockerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "home");
        fs::create_directories(tmp / "tmp");
    }
    // Lays out a stack folder: the compose file plus html and public subfolders.
    void stack(const std::string& folder, const std::string& compose) {
        writeText(tmp / folder / "docker-compose.yml", compose);
        fs::create_directories(tmp / folder / "html");
        fs::create_directories(tmp / folder / "public");
    }
    config::Site localSite(const std::string& root) {
        config::Site s;
        s.Name = "local";
        s.Root = root;
        return s;
    }

    TempDir tmp;
    ScopedEnv home{"HOME", (tmp / "home").c_str()};
    ScopedEnv tmpdir{"TMPDIR", (tmp / "tmp").c_str()};
    ScopedEnv dockerConfig{"DOCKER_CONFIG", nullptr};
};

// The wpcli service with working_dir /var/www/html is the target of the local command rewrite.
constexpr const char* kCompose =
    "services:\n  db:\n    image: mariadb:11\n  wordpress:\n    image: wordpress:6\n"
    "  wpcli:\n    image: wordpress:cli\n    working_dir: /var/www/html\n";

// Only the html folder of a stack counts, and doubled or trailing slashes are ignored. A public
// folder, a compose file without the services of kCompose, an html folder with no compose file,
// and an empty root all give "".
TEST_F(DockerTest, DetectsStacksByComposeFileAndHtmlFolder) {
    stack("shop", kCompose);
    stack("plain", "services:\n  web:\n    image: nginx\n");
    fs::create_directories(tmp / "nostack" / "html");
    const std::string shop = (tmp / "shop").string();
    struct Case {
        std::string root;
        std::string want;
    };
    const Case cases[] = {
        {shop + "/html", shop},
        {shop + "/html/", shop},
        {tmp.str() + "//shop//html//", shop},
        {shop + "/public", ""},
        {(tmp / "plain" / "html").string(), ""},
        {(tmp / "nostack" / "html").string(), ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dockerComposeDir(localSite(c.root)), c.want) << c.root;
}

// Outside a stack, the program and arguments pass through untouched, with no working folder and no
// environment override.
TEST_F(DockerTest, LocalCommandRunsDirectlyOutsideAStack) {
    const std::string root = (tmp / "site").string();
    Command cmd = localCommand("php", {"-r", "echo 1;", "--path=" + root}, localSite(root));
    EXPECT_EQ(cmd.args, (Args{"php", "-r", "echo 1;", "--path=" + root}));
    EXPECT_TRUE(cmd.dir.empty());
    EXPECT_FALSE(cmd.env.has_value());
}

// Inside a stack, the command runs in the wpcli service from the stack folder. The root is
// replaced by /var/www/html both after --path= and at the start of a plain path argument.
TEST_F(DockerTest, LocalCommandRunsInTheWpcliServiceWithTheRootRewritten) {
    stack("shop", kCompose);
    const std::string stackDir = (tmp / "shop").string();
    const std::string root = stackDir + "/html";
    Command cmd = localCommand("wp", {"--path=" + root, root + "/wp-content", "core", "version"}, localSite(root));
    EXPECT_EQ(cmd.args, (Args{"docker", "compose", "run", "--rm", "-T", "wpcli", "wp", "--path=/var/www/html",
                              "/var/www/html/wp-content", "core", "version"}));
    EXPECT_EQ(cmd.dir, stackDir);
    ASSERT_TRUE(cmd.env.has_value());
    // With DOCKER_CONFIG unset, docker gets the anonymous config folder made under TMPDIR.
    EXPECT_EQ(envValue(*cmd.env, "DOCKER_CONFIG"), (tmp / "tmp" / "vantor-docker-config").string());
}

TEST_F(DockerTest, DockerComposeUsesTheStackFolderAndDockerEnvironment) {
    Command cmd = dockerCompose("/srv/stack", {"up", "-d"});
    EXPECT_EQ(cmd.args, (Args{"docker", "compose", "up", "-d"}));
    EXPECT_EQ(cmd.dir, "/srv/stack");
    ASSERT_TRUE(cmd.env.has_value());
    EXPECT_NE(envValue(*cmd.env, "PATH").find("/opt/homebrew/bin"), std::string::npos);
}

// /Applications/Docker.app/Contents/Resources/bin, ~/.docker/bin, /usr/local/bin and
// /opt/homebrew/bin are appended in that order, skipping any already on PATH, as /usr/local/bin is
// in the second case. With no PATH, the value is just those folders, and there is always a single
// PATH entry.
TEST_F(DockerTest, EnvironmentAddsDockerFoldersToPathOnce) {
    const std::string dockerBin = (tmp / "home" / ".docker" / "bin").string();
    struct Case {
        const char* path;
        std::string want;
    };
    const Case cases[] = {
        {"/usr/bin:/bin",
         "/usr/bin:/bin:/Applications/Docker.app/Contents/Resources/bin:" + dockerBin +
             ":/usr/local/bin:/opt/homebrew/bin"},
        {"/usr/local/bin:/usr/bin",
         "/usr/local/bin:/usr/bin:/Applications/Docker.app/Contents/Resources/bin:" + dockerBin +
             ":/opt/homebrew/bin"},
        {nullptr,
         "/Applications/Docker.app/Contents/Resources/bin:" + dockerBin + ":/usr/local/bin:/opt/homebrew/bin"},
    };
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.path);
        auto env = dockerEnv();
        EXPECT_EQ(envValue(env, "PATH"), c.want) << (c.path ? c.path : "no PATH");
        EXPECT_EQ(countEntries(env, "PATH"), 1);
    }
}

// A non-empty DOCKER_CONFIG is kept as the only entry, and no anonymous folder is made. An empty
// value counts as unset and gets the anonymous folder.
TEST_F(DockerTest, EnvironmentKeepsTheUsersOwnDockerConfig) {
    ScopedEnv set("DOCKER_CONFIG", "/etc/docker-mine");
    auto env = dockerEnv();
    EXPECT_EQ(envValue(env, "DOCKER_CONFIG"), "/etc/docker-mine");
    EXPECT_EQ(countEntries(env, "DOCKER_CONFIG"), 1);
    EXPECT_FALSE(fs::exists(tmp / "tmp" / "vantor-docker-config"));

    ScopedEnv empty("DOCKER_CONFIG", "");
    env = dockerEnv();
    EXPECT_EQ(envValue(env, "DOCKER_CONFIG"), (tmp / "tmp" / "vantor-docker-config").string());
    EXPECT_EQ(countEntries(env, "DOCKER_CONFIG"), 1);
}

// The anonymous config.json is rewritten from the user's ~/.docker/config.json, keeping only
// currentContext with auths emptied and credsStore gone, and it replaces the stale file already
// there. The folder is owner-only and the file owner read-write. contexts links to the user's
// contexts folder, and no cli-plugins entry is made here, not even a dangling link.
TEST_F(DockerTest, AnonymousConfigHasNoCredentialsButTheCurrentContext) {
    writeText(tmp / "home" / ".docker" / "config.json",
              R"({"auths":{"registry.example":{"auth":"c2VjcmV0"}},"currentContext":"colima","credsStore":"osxkeychain"})");
    fs::create_directories(tmp / "home" / ".docker" / "contexts" / "meta");
    const fs::path dir = tmp / "tmp" / "vantor-docker-config";
    fs::create_directories(dir);
    writeText(dir / "config.json", R"({"auths":{"old":{}},"credsStore":"desktop"})");

    auto got = anonymousDockerConfig();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, dir.string());
    EXPECT_EQ(test::readText(dir / "config.json"), R"({"auths":{},"currentContext":"colima"})");
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "config.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(fs::is_symlink(dir / "contexts"));
    EXPECT_EQ(fs::read_symlink(dir / "contexts"), tmp / "home" / ".docker" / "contexts");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "cli-plugins")));

    // Made again for every command: a broken user config drops the context.
    writeText(tmp / "home" / ".docker" / "config.json", "{not json");
    ASSERT_TRUE(anonymousDockerConfig());
    EXPECT_EQ(test::readText(dir / "config.json"), R"({"auths":{}})");
}

// A plain file at the folder's path makes creation fail, and dockerEnv then leaves DOCKER_CONFIG
// out entirely.
TEST_F(DockerTest, AnonymousConfigFailureLeavesDockerConfigUnset) {
    writeText(tmp / "tmp" / "vantor-docker-config", "a file where the folder should be");
    EXPECT_FALSE(anonymousDockerConfig());
    EXPECT_EQ(countEntries(dockerEnv(), "DOCKER_CONFIG"), 0);
}

// Names are tried in the order given, not PATH order: both programs exist here, so the first name
// listed is returned. When none is found, one not-found error names them all, joined by "or".
TEST(LookPathAnyTest, FirstInstalledNameOrOneErrorNamingAll) {
    TempDir tmp;
    makeExecutable(tmp / "mariadb-dump");
    makeExecutable(tmp / "mysqldump");
    ScopedEnv path("PATH", tmp.str().c_str());

    auto found = lookPathAny({"mysqldump", "mariadb-dump"});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, (tmp / "mysqldump").string());
    found = lookPathAny({"mysql-absent", "mariadb-dump"});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (tmp / "mariadb-dump").string());

    auto missing = lookPathAny({"mysql", "mariadb"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "mysql or mariadb is not installed");
    EXPECT_TRUE(missing.error().notFound());
}

// Stderr is appended after ": " with the post-quantum key exchange warning lines removed. If
// nothing is left, the error text is unchanged, and the exit status is kept in every case.
TEST(CommandErrorTest, AppendsCleanedErrorTextAndKeepsTheFailure) {
    Error failure = Error("exit status 255").setExitStatus(255);
    struct Case {
        std::string stderrText;
        std::string want;
    };
    const Case cases[] = {
        {"** WARNING: connection is not using a post-quantum key exchange algorithm.\n"
         "Host key verification failed.\n",
         "exit status 255: Host key verification failed."},
        {"** WARNING: connection is not using a post-quantum key exchange algorithm.\n", "exit status 255"},
        {"", "exit status 255"},
    };
    for (const auto& c : cases) {
        Error e = commandError(failure, c.stderrText);
        EXPECT_EQ(e.text(), c.want);
        EXPECT_EQ(e.exitStatus(), 255);
    }
}

// Below 1024, the count is shown in whole bytes; from 1024 up it is divided by 1024 per unit and
// shown to one decimal. The unit is chosen before rounding, so 1048575 gives 1024.0 KiB and
// INT64_MAX rounds up to 8.0 EiB.
TEST(HumanBytesTest, Table) {
    struct Case {
        std::int64_t n;
        const char* want;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {5LL << 30, "5.0 GiB"},
        {3LL << 40, "3.0 TiB"},
        {1LL << 50, "1.0 PiB"},
        {INT64_MAX, "8.0 EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace sitewarden::runner
