/*
 * Tests the local WordPress stack helpers. The Compose file is written and then read back with a
 * real YAML parser, and the generated password, the defaults and the free-port search are checked.
 * Start and composeCommand run against docker and docker-compose programs scripted by
 * FakePrograms. StartTest gives each test its own HOME, TMPDIR and fakes folder, and one writer
 * that collects every line of output. composeCalls drops the version probe and the "info" daemon
 * check, so the tests count only the compose work.
 */
#include "localwp/stack.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/command.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakePrograms;
using test::ScopedEnv;
using test::TempDir;
using Args = std::vector<std::string>;

// Holds 127.0.0.1:port for the life of the object.
struct Listener {
    // Stays -1 when socket, bind or listen fails, and tests check for that before relying on the
    // port being held.
    int fd = -1;
    explicit Listener(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure the socket is closed and fd is reset to -1, so the destructor does not close
        // it a second time.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// A real YAML parser reads the Compose file back as JSON.
Json parseYaml(const fs::path& file) {
    // Needs python3 with the yaml module; safe_load turns the file into Python data, which is
    // printed as JSON for decodeAll.
    auto out = output(nullptr, {"python3", "-c",
                                "import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))",
                                file.string()});
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    // If the command or the decoding fails, an empty Json comes back. The EXPECT above has already
    // recorded the failure, and the caller's is_object check stops that test.
    if (!out) return Json();
    auto j = decodeAll(*out);
    return j ? *j : Json();
}

TEST(ComposeFile, RealYamlReadsTheStructureWithAwkwardValues) {
    TempDir tmp;
    // A double quote, a backslash, a newline, a tab, the control byte \x01 and a non-ASCII letter.
    // Each must come back byte for byte through the file's YAML quoting, in every field that
    // carries the password.
    const std::string password = "pa\"ss\\wo\nrd\t\x01 é";
    localwp::Options o{.Name = "demo", .Port = 8890, .DBPort = 3307, .AdminPassword = password};
    const fs::path file = tmp / "docker-compose.yml";
    ASSERT_TRUE(localwp::WriteComposeFile(file.string(), o));

    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the file, since it holds the database and admin password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Json y = parseYaml(file);
    ASSERT_TRUE(y.is_object()) << test::readText(file);
    const Json& s = y["services"];
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s["db"]["image"], "mariadb:11");
    EXPECT_EQ(s["db"]["environment"]["MYSQL_PASSWORD"], password);
    EXPECT_EQ(s["db"]["environment"]["MYSQL_ROOT_PASSWORD"], password);
    EXPECT_EQ(s["db"]["environment"]["MYSQL_DATABASE"], "wordpress");
    // The database port is published on loopback only, with host port 3307 mapped to the
    // container's 3306.
    EXPECT_EQ(s["db"]["ports"], Json::array({"127.0.0.1:3307:3306"}));
    EXPECT_EQ(s["db"]["volumes"], Json::array({"./db:/var/lib/mysql"}));
    EXPECT_EQ(s["db"]["healthcheck"]["test"], Json::array({"CMD", "mariadb-admin", "ping", "-h", "localhost"}));
    EXPECT_EQ(s["db"]["healthcheck"]["retries"], 20);
    EXPECT_EQ(s["wordpress"]["image"], "wordpress:latest");
    EXPECT_EQ(s["wordpress"]["ports"], Json::array({"127.0.0.1:8890:80"}));
    EXPECT_EQ(s["wordpress"]["depends_on"], Json::array({"db"}));
    EXPECT_EQ(s["wordpress"]["environment"]["WORDPRESS_DB_PASSWORD"], password);
    EXPECT_EQ(s["wordpress"]["environment"]["WORDPRESS_DB_HOST"], "db:3306");
    EXPECT_EQ(s["wpcli"]["image"], "wordpress:cli");
    EXPECT_EQ(s["wpcli"]["depends_on"], Json::array({"db", "wordpress"}));
    // The wpcli service gets the same environment as wordpress, so it reaches the same database
    // with the same credentials.
    EXPECT_EQ(s["wpcli"]["environment"], s["wordpress"]["environment"]);
    EXPECT_EQ(s["wpcli"]["working_dir"], "/var/www/html");
    EXPECT_EQ(s["wpcli"]["volumes"], Json::array({"./html:/var/www/html"}));
}

// With DBPort left unset, the db service has no ports key. Byte 0xFF is invalid UTF-8, and the
// YAML reader returns it as EF BF BD, the replacement character, so the image name is still
// written as text.
TEST(ComposeFile, NoDatabasePortWithoutOneAndAnInvalidByteStaysText) {
    TempDir tmp;
    localwp::Options o{.Name = "demo", .Port = 8881, .WPImage = "wordpress:6\xff", .AdminPassword = "x"};
    const fs::path file = tmp / "docker-compose.yml";
    ASSERT_TRUE(localwp::WriteComposeFile(file.string(), o));
    Json y = parseYaml(file);
    EXPECT_FALSE(y["services"]["db"].contains("ports"));
    EXPECT_EQ(y["services"]["wordpress"]["image"], "wordpress:6\xEF\xBF\xBD");
}

TEST(LocalStack, DefaultsAndGeneratedPassword) {
    auto pw = localwp::randomPassword();
    ASSERT_TRUE(pw);
    // 24 random characters from the URL-safe base64 alphabet plus the fixed "A1!" suffix. Every
    // password therefore has an upper-case letter, a digit and a symbol, whatever the random part
    // holds.
    ASSERT_EQ(pw->size(), 27u);
    EXPECT_TRUE(pw->ends_with("A1!"));
    EXPECT_EQ(pw->substr(0, 24).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // A second call gives a different password, so the value is not fixed.
    EXPECT_NE(*pw, *localwp::randomPassword());

    // Only Name is given: Title copies it, and AdminPassword is generated with the same
    // 27-character length as randomPassword.
    auto o = localwp::withDefaults({.Name = "demo"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->Title, "demo");
    EXPECT_EQ(o->AdminUser, "admin");
    EXPECT_EQ(o->WPImage, "wordpress:latest");
    EXPECT_EQ(o->DBImage, "mariadb:11");
    EXPECT_EQ(o->AdminPassword.size(), 27u);
    EXPECT_TRUE(o->AdminEmail.ends_with(".test"));

    TempDir tmp;
    ScopedEnv home("HOME", tmp.path().c_str());
    // The default folder is HOME joined with "vantor/local/" and the site name.
    EXPECT_EQ(*localwp::DefaultDir("demo"), (tmp / "vantor/local/demo").string());
}

TEST(LocalStack, FreePortSearchSkipsTakenPorts) {
    // Another program on this machine may hold the first ports already; the
    // search must step over the ones this test takes either way.
    auto first = localwp::DefaultPort();
    ASSERT_TRUE(first);
    // Holding the first free port makes the next search return a higher one, and portFree reports
    // the held port as taken.
    Listener a(*first);
    ASSERT_GE(a.fd, 0);
    auto second = localwp::DefaultPort();
    ASSERT_TRUE(second);
    EXPECT_GT(*second, *first);
    EXPECT_FALSE(localwp::portFree(*first));
}

struct StartTest : ::testing::Test {
    TempDir tmp;
    FakePrograms fakes{tmp / "fakes"};
    // HOME and TMPDIR point inside the temp folder for each test and are restored when the fixture
    // is destroyed. The constructor creates the TMPDIR folder before any test runs.
    ScopedEnv home{"HOME", (tmp / "home").c_str()};
    ScopedEnv tmpdir{"TMPDIR", (tmp / "tmp").c_str()};
    std::string log;
    // Passed as both writers to Start, so log holds all progress and command output in the order
    // it was written.
    runner::Writer out = [this](std::string_view s) { log.append(s); };

    StartTest() { fs::create_directories(tmp / "tmp"); }
    // The password holds a double quote, so it would show up if it were ever put into a command
    // line or the log.
    localwp::Options options(bool install) {
        return {.Name = "demo", .Dir = (tmp / "stack").string(), .Port = 8899, .AdminPassword = "s3cret\"pw",
                .Install = install};
    }
    std::vector<test::FakeCall> composeCalls() {
        std::vector<test::FakeCall> calls;
        // Drops two-word "... version" probes and the "info" daemon check, so indexes count only
        // compose commands.
        for (auto& c : fakes.calls())
            if (!(c.args.size() == 2 && c.args[1] == "version") && c.args != Args{"info"}) calls.push_back(c);
        return calls;
    }
};

TEST_F(StartTest, StartsAndInstallsWithThePasswordOnStandardInputOnly) {
    fakes.answer("docker", "compose up -d", "");
    // Exit status 1 from "core is-installed" makes Start go on to install.
    fakes.answer("docker", "compose run --rm -T wpcli wp core is-installed", "", "", 1);
    // What WP-CLI prints after a prompt: the whole command, the answer included.
    fakes.answer("docker", "compose run --rm -T wpcli wp core install *",
                 "1/1 [--admin_password=<admin_password>]: wp core install --url=http://localhost:8899 "
                 "--admin_password=s3cret\"pw --skip-email\nSuccess: WordPress installed successfully.\n");
    auto made = localwp::Start(out, out, Context::withTimeout(nullptr, 60s), options(true));
    ASSERT_TRUE(made) << made.error().text() << "\n" << log;
    // The document root is Dir/html, and the db folder is created next to it before compose
    // starts.
    EXPECT_EQ(made->Root, (tmp / "stack/html").string());
    EXPECT_EQ(made->URL, "http://localhost:8899");
    EXPECT_EQ(made->Password, "s3cret\"pw");
    EXPECT_TRUE(fs::is_directory(tmp / "stack/db"));

    auto calls = composeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, (Args{"compose", "up", "-d"}));
    EXPECT_EQ(calls[0].dir, (tmp / "stack").string());
    // The password is never an argument: --prompt=admin_password makes WP-CLI read it from stdin,
    // and it is sent there followed by a newline.
    EXPECT_EQ(calls[2].args,
              (Args{"compose", "run", "--rm", "-T", "wpcli", "wp", "core", "install", "--url=http://localhost:8899",
                    "--title=demo", "--admin_user=admin", "--admin_email=admin@example.test", "--skip-email",
                    "--prompt=admin_password"}));
    EXPECT_EQ(calls[2].stdinText, "s3cret\"pw\n");
    // Checks every call of every program, not only the compose calls.
    for (const auto& c : fakes.calls())
        for (const auto& a : c.args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
    EXPECT_NE(log.find("→ Starting Docker services for \"demo\"...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("→ Installing WordPress when needed...\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    // The echoed prompt line reaches the log with the password replaced by "[hidden]".
    EXPECT_NE(log.find("--admin_password=[hidden] --skip-email\nSuccess: WordPress installed successfully.\n"),
              std::string::npos)
        << log;
}

TEST_F(StartTest, ExistingInstallIsLeftAloneAndNoInstallRunsNoWPCLI) {
    fakes.answer("docker", "compose up -d", "");
    // Exit status 0 from is-installed means WordPress is already there, so no install call
    // follows.
    fakes.answer("docker", "compose run --rm -T wpcli wp core is-installed", "");
    ASSERT_TRUE(localwp::Start(out, out, nullptr, options(true)));
    auto calls = composeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args, (Args{"compose", "run", "--rm", "-T", "wpcli", "wp", "core", "is-installed"}));

    fakes.clearCalls();
    // With Install false, Start stops after "compose up -d" and asks WP-CLI nothing.
    ASSERT_TRUE(localwp::Start(out, out, nullptr, options(false)));
    calls = composeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (Args{"compose", "up", "-d"}));
}

TEST_F(StartTest, DaemonDownAndNoComposeAtAll) {
    fakes.answer("docker", "info", "",
                 "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n",
                 1);
    auto down = localwp::Start(out, out, nullptr, options(false));
    ASSERT_FALSE(down);
    // The error ends with docker's stderr minus its trailing newline. No compose file exists
    // afterwards, so the daemon check runs before anything is written.
    EXPECT_EQ(down.error().text(),
              "Docker is installed, but the Docker daemon is not reachable. Start Docker Desktop and try again: "
              "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?");
    EXPECT_FALSE(fs::exists(tmp / "stack/docker-compose.yml"));

    // Neither docker nor docker-compose anywhere.
    ScopedEnv path("PATH", "/nonexistent");
    auto none = localwp::composeCommand(nullptr, (tmp / "stack").string(), {"up", "-d"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "Docker Compose is required: install Docker Desktop or the docker compose plugin");
}

TEST_F(StartTest, FallsBackToDockerComposeAndNamesTheCommandOnFailure) {
    // "docker compose version" fails, so the legacy docker-compose program is used instead.
    fakes.answer("docker", "compose version", "", "docker: 'compose' is not a docker command.\n", 1);
    fakes.answer("docker-compose", "up -d", "", "ERROR: pull access denied\n", 1);
    auto made = localwp::Start(out, out, nullptr, options(false));
    ASSERT_FALSE(made);
    // The error names the program by its full path, its arguments and the exit status, while its
    // stderr goes to the log.
    EXPECT_EQ(made.error().text(), test::fakesDir() + "/docker-compose up -d: exit status 1");
    EXPECT_NE(log.find("ERROR: pull access denied"), std::string::npos) << log;
    bool legacy = false;
    for (const auto& c : fakes.calls()) legacy |= c.program == "docker-compose" && c.args == Args{"up", "-d"};
    EXPECT_TRUE(legacy);
}

TEST_F(StartTest, DockerIsFoundOnThePathItRunsWith) {
    // A desktop launcher's short PATH lacks Docker's folder; the Docker
    // environment adds ~/.docker/bin, and the program is found there.
    fs::create_directories(tmp / "home/.docker/bin");
    // A small script that passes all its arguments on to the scripted docker, placed where PATH
    // alone would not find it.
    test::writeText(tmp / "home/.docker/bin/docker", "#!/bin/sh\nexec " + test::fakesDir() + "/docker \"$@\"\n");
    fs::permissions(tmp / "home/.docker/bin/docker", fs::perms::owner_all);
    ScopedEnv path("PATH", "/usr/bin:/bin");
    auto cmd = localwp::composeCommand(nullptr, (tmp / "stack").string(), {"ps"});
    ASSERT_TRUE(cmd) << cmd.error().text();
    // The found program is returned by absolute path in args[0], so the command runs the same
    // program that was found.
    EXPECT_EQ(cmd->args, (Args{(tmp / "home/.docker/bin/docker").string(), "compose", "ps"}));
}

}  // namespace
}  // namespace sitewarden
