#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runner/dbconfig.hpp"
#include "core/command.hpp"
#include "core/context.hpp"
#include "core/files.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::runner;
using sitewarden::test::TempDir;
namespace fs = std::filesystem;

TEST(DBHost, Forms) {
    struct Case { std::string in, host, port, socket; };
    const Case cases[] = {
        {"localhost", "localhost", "", ""},
        {"localhost:3307", "localhost", "3307", ""},
        {"localhost:/run/mysqld/mysqld.sock", "localhost", "", "/run/mysqld/mysqld.sock"},
        {"[::1]:3306", "::1", "3306", ""},
        {"[::1]", "::1", "", ""},
        {"fe80::1", "fe80::1", "", ""},
        {"db:port", "db:port", "", ""},
        {"db:-1", "db:-1", "", ""},
        {"127.0.0.1:", "127.0.0.1:", "", ""},
    };
    for (const auto& c : cases) {
        DBHost h = parseDBHost(c.in);
        EXPECT_EQ(h.host, c.host) << c.in;
        EXPECT_EQ(h.port, c.port) << c.in;
        EXPECT_EQ(h.socket, c.socket) << c.in;
    }
}

TEST(MysqlDefaults, Content) {
    DatabaseCredentials c{.Name = "wp", .User = "wpuser", .Password = R"(pa"ss\word)", .Host = "localhost:3307",
                          .Charset = "utf8mb4"};
    auto text = mysqlDefaultsContent(c);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[client]\nuser=\"wpuser\"\npassword=\"pa\\\"ss\\\\word\"\nhost=\"localhost\"\nport=3307\n"
              "default-character-set=\"utf8mb4\"\n");
    c = {.Name = "wp", .User = "u", .Password = "", .Host = "localhost:/tmp/my.sock"};
    EXPECT_EQ(*mysqlDefaultsContent(c), "[client]\nuser=\"u\"\npassword=\"\"\nhost=\"localhost\"\nsocket=\"/tmp/my.sock\"\n");
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        c.Password = bad;
        auto r = mysqlDefaultsContent(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "database configuration contains unsafe line characters");
    }
}

TEST(DatabaseCredentials, Parse) {
    auto c = parseDatabaseCredentials(
        " {\"name\":\"wp\",\"user\":\"u\",\"password\":\"\",\"host\":\"127.0.0.1:3306\",\"charset\":\"utf8\"}\n");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->Host, "127.0.0.1:3306");
    EXPECT_EQ(c->Password, "");
    EXPECT_EQ(parseDatabaseCredentials("Notice: junk").error().text().rfind("parse database configuration: ", 0), 0u);
    EXPECT_EQ(parseDatabaseCredentials(R"({"name":"wp","user":" ","host":"h"})").error().text(),
              "DB_USER is missing from the WordPress configuration");
    EXPECT_EQ(parseDatabaseCredentials(R"({"name":"wp","user":"u","host":""})").error().text(),
              "DB_HOST is missing from the WordPress configuration");
}

TEST(ProtectedTempFile, PrivateAndRemoved) {
    TempDir t;
    test::ScopedEnv tmp("TMPDIR", t.str().c_str());
    std::string path;
    {
        auto f = writeProtectedTempFile("vantor-db-", "[client]\npassword=\"x\"\n");
        ASSERT_TRUE(f) << f.error().text();
        path = f->path();
        EXPECT_EQ(baseName(path).rfind("vantor-db-", 0), 0u);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(test::readText(path), "[client]\npassword=\"x\"\n");
    }
    EXPECT_FALSE(fs::exists(path));
}

namespace {

// Runs `command` with /bin/sh and a PATH whose only dump program records
// its arguments and its option file.
struct FakeTools {
    TempDir t;
    std::string bin = (t / "bin").string();
    FakeTools() {
        fs::create_directories(bin);
    }
    void tool(const std::string& name, const std::string& body) {
        test::writeText(fs::path(bin) / name, "#!/bin/sh\n" + body);
        fs::permissions(fs::path(bin) / name, fs::perms::owner_all);
    }
    std::vector<std::string> env() const {
        return {"PATH=" + bin + ":/usr/bin:/bin", "TMPDIR=" + t.str(), "HOME=" + t.str()};
    }
    size_t leftovers() const {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(t.path()))
            if (e.path().filename().string().rfind("vantor-db", 0) == 0) ++n;
        return n;
    }
};

}  // namespace

TEST(RemoteDumpCommand, ReadsOptionsFromStdinAndCleansUp) {
    FakeTools f;
    std::string log = (f.t / "log").string();
    f.tool("mysqldump", "for a in \"$@\"; do printf '%s\\n' \"$a\" >>" + log +
                            "; done\nfile=${1#--defaults-extra-file=}\nstat -c %a \"$file\" >>" + log +
                            "\ncat \"$file\" >>" + log + "\necho '-- dump'\n");
    std::string cmd = remoteDumpCommand("wp's db");
    Command c{.args = {"/bin/sh", "-c", cmd}, .env = f.env(), .stdinFrom = Input::text("[client]\nuser=\"u\"\n"),
              .stdoutTo = Output::captured()};
    auto out = c.run(Context::background());
    ASSERT_TRUE(out.ok()) << out.status.error().text() << out.err;
    EXPECT_EQ(out.out, "-- dump\n");
    std::string got = test::readText(log);
    EXPECT_NE(got.find("--single-transaction\n--quick\n--skip-lock-tables\n--\nwp's db\n600\n[client]\nuser=\"u\"\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(f.leftovers(), 0u);
}

TEST(RemoteDumpCommand, FailsClearlyWithoutADumpProgram) {
    FakeTools f;
    std::string cmd = remoteDumpCommand("wp");
    Command c{.args = {"/bin/sh", "-c", cmd}, .env = std::vector<std::string>{"PATH=" + f.bin, "TMPDIR=" + f.t.str()},
              .stdinFrom = Input::text("x"), .stderrTo = Output::captured()};
    auto out = c.run(Context::background());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status.error().exitStatus(), 1);
    EXPECT_EQ(out.err, "mysqldump or mariadb-dump is not installed\n");
    EXPECT_EQ(f.leftovers(), 0u);
}

namespace {

// A folder that looks enough like WordPress for the programs: wp-load.php
// defines the constants.
void fakeWordPress(const fs::path& root, const std::string& constants) {
    test::writeText(root / "wp-load.php", "<?php\necho 'noise from wp-load';\n" + constants);
}

Outcome runPhp(const FakeTools& f, const std::string& program, const std::string& root,
                        Input in = Input::none()) {
    Command c{.args = {"php", "-r", program, "--", root}, .env = f.env(), .stdinFrom = std::move(in),
              .stdoutTo = Output::captured(), .stderrTo = Output::captured()};
    return c.run(Context::background());
}

}  // namespace

TEST(CredentialsProgram, PrintsTheSettingsAsJson) {
    FakeTools f;
    fs::path root = f.t / "site";
    fakeWordPress(root, R"(define('DB_NAME','wp'); define('DB_USER','u'); define('DB_PASSWORD','p"a\\ss/x');
define('DB_HOST','localhost:/run/my.sock'); if (!SHORTINIT) { exit(3); })");
    auto out = runPhp(f, credentialsProgram(), root.string() + "///");
    ASSERT_TRUE(out.ok()) << out.err;
    auto c = parseDatabaseCredentials(out.out);
    ASSERT_TRUE(c) << out.out;
    EXPECT_EQ(c->Password, "p\"a\\ss/x");
    EXPECT_EQ(c->Host, "localhost:/run/my.sock");
    EXPECT_EQ(c->Charset, "");
    EXPECT_NE(out.out.find("/run/my.sock"), std::string::npos);  // slashes not escaped
}

TEST(CredentialsProgram, Failures) {
    FakeTools f;
    struct Case { std::string constants; std::string message; };
    const Case cases[] = {
        {"define('DB_NAME','wp'); define('DB_USER','u'); define('DB_HOST','h');",
         "DB_PASSWORD is missing from the WordPress configuration"},
        {"throw new RuntimeException('boom');", "WordPress configuration could not be loaded: boom"},
        // What WordPress does when its database is out of reach: a page, then exit status 0.
        {"define('DB_NAME','wp'); echo \"<html>\\n<h1>Error establishing a database connection</h1>\"; die();",
         "WordPress configuration could not be loaded: Error establishing a database connection"},
    };
    for (const auto& c : cases) {
        fs::path root = f.t / "site";
        fakeWordPress(root, c.constants);
        auto out = runPhp(f, credentialsProgram(), root.string());
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.status.error().exitStatus(), 1);
        EXPECT_EQ(out.err, "vantor database config: " + c.message + "\n");
    }
    auto out = runPhp(f, credentialsProgram(), (f.t / "nowhere").string());
    EXPECT_EQ(out.err, "vantor database config: wp-load.php was not found in the configured WordPress root\n");
}

TEST(ImportProgram, FeedsTheClientThroughAPrivateOptionFile) {
    FakeTools f;
    std::string log = (f.t / "log").string();
    f.tool("mysql", "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\" >>" + log +
                        "; done\nfile=${1#--defaults-extra-file=}\nstat -c 'mode:%a' \"$file\" >>" + log +
                        "\ncat \"$file\" >>" + log + "\nprintf 'stdin:' >>" + log + "\ncat >>" + log + "\n");
    fs::path root = f.t / "site";
    fakeWordPress(root, R"(define('DB_NAME','wp db'); define('DB_USER','u'); define('DB_PASSWORD','p"w\\');
define('DB_HOST','[::1]:3307'); define('DB_CHARSET','utf8mb4');)");
    auto out = runPhp(f, importProgram(), root.string(), Input::text("INSERT 1;\n"));
    ASSERT_TRUE(out.ok()) << out.err;
    std::string got = test::readText(log);
    EXPECT_NE(got.find("arg:wp db\nmode:600\n[client]\nuser=\"u\"\npassword=\"p\\\"w\\\\\"\nhost=\"::1\"\nport=3307\n"
                       "default-character-set=\"utf8mb4\"\nstdin:INSERT 1;\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(got.find("noise from wp-load"), std::string::npos);
    EXPECT_EQ(out.out.find("noise from wp-load"), std::string::npos);
    EXPECT_EQ(f.leftovers(), 0u);
}

TEST(ImportProgram, Failures) {
    FakeTools f;
    fs::path root = f.t / "site";
    fakeWordPress(root, "define('DB_NAME','wp'); define('DB_USER','u'); define('DB_PASSWORD','x'); define('DB_HOST','h');");
    // No client on PATH (only /usr/bin and /bin, and the test machine has mariadb there): use an empty PATH dir list.
    {
        Command c{.args = {"/usr/bin/php", "-r", importProgram(), "--", root.string()},
                  .env = std::vector<std::string>{"PATH=" + f.bin, "TMPDIR=" + f.t.str()}, .stderrTo = Output::captured()};
        auto out = c.run(Context::background());
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.err, "vantor database import fallback: mysql or mariadb is not installed\n");
    }
    f.tool("mysql", "cat >/dev/null; exit 7\n");
    auto out = runPhp(f, importProgram(), root.string(), Input::text("x"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.err, "vantor database import fallback: database import exited with status 7\n");
    EXPECT_EQ(f.leftovers(), 0u);

    // WordPress stopping while it loads is a failure, and the client never starts.
    const std::string started = (f.t / "client-started").string();
    f.tool("mysql", "touch " + started + "\ncat >/dev/null\n");
    fakeWordPress(root, "define('DB_NAME','wp'); echo '<h1>Error establishing a database connection</h1>'; exit;");
    out = runPhp(f, importProgram(), root.string(), Input::text("x"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.err, "vantor database import fallback: WordPress configuration could not be loaded: "
                       "Error establishing a database connection\n");
    EXPECT_FALSE(fs::exists(started));

    fakeWordPress(root, "define('DB_NAME','wp'); define('DB_USER','u'); define('DB_PASSWORD',\"a\\nb\"); define('DB_HOST','h');");
    out = runPhp(f, importProgram(), root.string(), Input::text("x"));
    EXPECT_EQ(out.err, "vantor database import fallback: database configuration contains unsafe line characters\n");
    EXPECT_EQ(f.leftovers(), 0u);
}
