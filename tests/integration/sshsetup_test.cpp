// SSH setup against a private OpenSSH sshd, with the real ssh and ssh-keygen.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backup/create.hpp"
#include "backup/verify.hpp"
#include "core/command.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "history/log.hpp"
#include "sshsetup/blocks.hpp"
#include "sshsetup/hostkeys.hpp"
#include "sshsetup/install.hpp"
#include "sshsetup/keys.hpp"
#include "support/api.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::sshsetup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readText;
using test::ScopedEnv;
using test::SshServer;
using test::TempDir;
using test::writeText;

// Each command in these tests runs under its own 30-second deadline.
ContextPtr ctx() { return Context::withTimeout(nullptr, 30s); }

// "type base64" of a public key file.
std::string keyOf(const std::string& pubPath) {
    // A public key file reads "type base64 comment". Dropping the comment leaves the form that
    // known_hosts lines carry after the host pattern.
    auto w = split(trimSpace(readText(pubPath)), ' ');
    return w[0] + " " + w[1];
}

std::string fingerprintOf(const std::string& pubPath) {
    // ssh-keygen -l prints "bits SHA256:... comment (type)", so the second word is the
    // fingerprint. If the command fails, a failure is recorded and the empty string comes back.
    auto out = output(ctx(), {"ssh-keygen", "-l", "-E", "sha256", "-f", pubPath});
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return out ? split(*out, ' ')[1] : "";
}

// The real ssh, as backups run it, kept on this manager's known_hosts.
Outcome realSSH(const Manager& m, const SshServer& s, const std::string& user, const std::string& identity,
                std::vector<std::string> extra = {}) {
    // -F /dev/null ignores every ssh config. BatchMode keeps ssh from prompting, and
    // StrictHostKeyChecking plus the two known_hosts options let only this manager's file vouch
    // for the host. No agent is used and only the given key is offered. The command run is just
    // `true`.
    std::vector<std::string> args = {"/usr/bin/ssh", "-F", "/dev/null", "-o", "BatchMode=yes",
                                     "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + m.KnownHostsPath(),
                                     "-o", "GlobalKnownHostsFile=/dev/null", "-o", "IdentityAgent=none",
                                     "-o", "IdentitiesOnly=yes", "-i", identity, "-p", std::to_string(s.port())};
    // Extra options must come before "--", which ends ssh's options ahead of the destination.
    args.insert(args.end(), extra.begin(), extra.end());
    // The "--" keeps the destination from ever being read as an option.
    args.insert(args.end(), {"--", user + "@127.0.0.1", "true"});
    return combinedOutput(ctx(), args);
}

// One sshd per suite, started with Suite::options(); a fresh ~/.ssh per test.
template <typename Suite>
class SharedServer : public ::testing::Test {
protected:
    // This is a template over the suite class, so each suite gets its own static server_.
    // release() hands over ownership, and TearDownTestSuite deletes it.
    static void SetUpTestSuite() {
        auto s = SshServer::start(Suite::options());
        ASSERT_TRUE(s) << s.error().text();
        server_ = s->release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static inline SshServer* server_ = nullptr;

    // Each test gets a fresh temporary directory. The Manager is rooted at its home/.ssh, which
    // does not exist yet, so every test starts with no known_hosts and no keys.
    TempDir tmp;
    Manager m{(tmp / "home/.ssh").string()};
};

class HostKeys : public SharedServer<HostKeys> {
public:
    // The server offers every host key type, so the tests can check which one Scan picks and how
    // each type is matched.
    static SshServer::Options options() { return {.allHostKeys = true}; }

protected:
    Target target() const { return {"test", "127.0.0.1", server_->user(), server_->port()}; }
    // For a port other than 22, known_hosts writes the host as [host]:port.
    std::string pattern() const { return "[127.0.0.1]:" + std::to_string(server_->port()); }
};

TEST_F(HostKeys, ScanAsksForEd25519FirstAndTouchesNothing) {
    // The server offers every type, yet ed25519 is chosen. The manager's directory must not even
    // be created by a scan.
    auto key = Scan(m, ctx(), target());
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->Type, "ssh-ed25519");
    EXPECT_EQ(key->Fingerprint, fingerprintOf(server_->hostPublicKeyPath("ed25519")));
    EXPECT_EQ(key->Line, pattern() + " " + keyOf(server_->hostPublicKeyPath("ed25519")));
    EXPECT_FALSE(key->Known);
    EXPECT_FALSE(fs::exists(m.Dir));
    // Key exchange only: the probe user never asked to log in.
    EXPECT_EQ(server_->log().find("vantor-probe"), std::string::npos) << server_->log();
    // The JSON form carries type, fingerprint and known, and leaves out the line itself.
    EXPECT_EQ(dumpJson(toJson(*key)),
              R"({"type":"ssh-ed25519","fingerprint":")" + key->Fingerprint + R"(","known":false})");
}

TEST_F(HostKeys, TrustWritesALineTheRealSshAccepts) {
    // Before any trust, the real ssh must fail, because the host is not in known_hosts yet.
    ASSERT_NE(realSSH(m, *server_, server_->user(), server_->identity()).status.error().text(), "");
    auto scanned = Scan(m, ctx(), target());
    ASSERT_TRUE(scanned);
    // The fingerprint is accepted with surrounding spaces. Trusting the same key a second time
    // must not add a second line.
    auto trusted = TrustFingerprint(m, ctx(), " " + scanned->Fingerprint + " ", target());
    ASSERT_TRUE(trusted) << trusted.error().text();
    EXPECT_TRUE(trusted->Known);
    auto again = TrustFingerprint(m, ctx(), scanned->Fingerprint, target());
    ASSERT_TRUE(again);
    EXPECT_EQ(readText(m.KnownHostsPath()), scanned->Line + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(m.KnownHostsPath().c_str(), &st), 0);
    // known_hosts must be created with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto ssh = realSSH(m, *server_, server_->user(), server_->identity());
    EXPECT_TRUE(ssh.ok()) << ssh.out;
    // A scan after trusting now reports the key as known.
    auto known = Scan(m, ctx(), target());
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->Known);
}

TEST_F(HostKeys, PortTwentyTwoNotationIsTheBareHost) {
    auto scanned = Scan(m, ctx(), target());
    ASSERT_TRUE(scanned);
    // On port 22 the pattern is the bare host, with no brackets or port.
    Target on22{"", "127.0.0.1", "", 22};
    std::string line = on22.knownHostsPattern() + " " + keyOf(server_->hostPublicKeyPath("ed25519"));
    // No final newline: the appended line must still start a line of its own.
    writeText(m.KnownHostsPath(), "# mine");
    ASSERT_TRUE(Trust(m, HostKey{.Line = line}));
    EXPECT_EQ(readText(m.KnownHostsPath()), "# mine\n" + line + "\n");
    // ssh looks a HostKeyAlias up without the port, as it does for port 22.
    auto ssh = realSSH(m, *server_, server_->user(), server_->identity(), {"-o", "HostKeyAlias=127.0.0.1"});
    EXPECT_TRUE(ssh.ok()) << ssh.out;
}

// ssh-keygen -H rewrites every host into the hashed "|1|" form, and Scan must still match the
// address against it.
TEST_F(HostKeys, HashedEntryIsRecognised) {
    writeText(m.KnownHostsPath(), pattern() + " " + keyOf(server_->hostPublicKeyPath("ed25519")) + "\n");
    ASSERT_TRUE(output(ctx(), {"ssh-keygen", "-H", "-f", m.KnownHostsPath()}));
    ASSERT_TRUE(readText(m.KnownHostsPath()).starts_with("|1|")) << readText(m.KnownHostsPath());
    auto key = Scan(m, ctx(), target());
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_TRUE(key->Known);
}

TEST_F(HostKeys, HostRecordedWithAnotherTypeIsComparedWithThatKey) {
    // The wildcard pattern matches this address too. Because the recorded key is RSA, Scan reports
    // the server's RSA key rather than ed25519, and compares against it.
    writeText(m.KnownHostsPath(), "*,!other " + keyOf(server_->hostPublicKeyPath("rsa")) + "\n");
    auto key = Scan(m, ctx(), target());
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->Type, "ssh-rsa");
    EXPECT_EQ(key->Fingerprint, fingerprintOf(server_->hostPublicKeyPath("rsa")));
    EXPECT_TRUE(key->Known);

    // A recorded ecdsa key leads Scan to ask for ecdsa and match it as known.
    writeText(m.KnownHostsPath(), pattern() + " " + keyOf(server_->hostPublicKeyPath("ecdsa")) + "\n");
    key = Scan(m, ctx(), target());
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->Type, "ecdsa-sha2-nistp256");
    EXPECT_TRUE(key->Known);
}

TEST_F(HostKeys, ChangedKeyIsRefusedAndNothingIsWritten) {
    TempDir other;
    // A fresh ed25519 key that the server does not have stands in as the recorded key, so the
    // address looks like it changed keys.
    ASSERT_TRUE(output(ctx(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (other / "k").string()}));
    std::string text = pattern() + " " + keyOf((other / "k.pub").string()) + "\n";
    writeText(m.KnownHostsPath(), text);
    const std::string want =
        "this address is already in known_hosts with a different key. That happens after a server is rebuilt, and "
        "it is also what an intercepted connection looks like. Check with whoever runs 127.0.0.1 before continuing";
    auto key = Scan(m, ctx(), target());
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), want);
    auto trusted = TrustFingerprint(m, ctx(), fingerprintOf(server_->hostPublicKeyPath("ed25519")), target());
    ASSERT_FALSE(trusted);
    EXPECT_EQ(trusted.error().text(), want);
    // Both refusals leave known_hosts byte-for-byte as it was.
    EXPECT_EQ(readText(m.KnownHostsPath()), text);
}

TEST_F(HostKeys, RevokedKeyIsNeverOfferedNorTrusted) {
    // A key marked @revoked must be refused by Scan and by TrustFingerprint, and the file must not
    // change.
    std::string text = "@revoked " + pattern() + " " + keyOf(server_->hostPublicKeyPath("ed25519")) + "\n";
    writeText(m.KnownHostsPath(), text);
    auto key = Scan(m, ctx(), target());
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().text().find("revoked"), std::string::npos);
    EXPECT_FALSE(TrustFingerprint(m, ctx(), fingerprintOf(server_->hostPublicKeyPath("ed25519")), target()));
    EXPECT_EQ(readText(m.KnownHostsPath()), text);
}

TEST_F(HostKeys, ConfirmedFingerprintMustStillMatch) {
    // The server's current key is fetched again and compared with the confirmed fingerprint. On a
    // mismatch, the error names the real fingerprint and no file is created.
    auto trusted = TrustFingerprint(m, ctx(), "SHA256:somethingelse", target());
    ASSERT_FALSE(trusted);
    EXPECT_EQ(trusted.error().text(), "the server is now presenting a different key than the one you confirmed (" +
                                          fingerprintOf(server_->hostPublicKeyPath("ed25519")) +
                                          "). Nothing was written");
    EXPECT_FALSE(fs::exists(m.KnownHostsPath()));
    // A blank fingerprint and an empty HostKey are refused before anything is contacted or
    // written.
    EXPECT_EQ(TrustFingerprint(m, ctx(), " ", target()).error().text(), "nothing was confirmed: scan the server first");
    EXPECT_EQ(Trust(m, HostKey{}).error().text(), "nothing to trust: scan the server first");
}

TEST_F(HostKeys, UnreachableAndCancelled) {
    int port = SshServer::unusedPort();
    // Nothing listens on the unused port, so the error starts with the address and port tried.
    auto key = Scan(m, ctx(), {"", "127.0.0.1", "", port});
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().text().starts_with("could not reach 127.0.0.1:" + std::to_string(port) + ": "))
        << key.error().text();
    EXPECT_EQ(Scan(m, ctx(), {"", " ", "", 22}).error().text(), "fill in the server address first");
    // A context cancelled before the call must make Scan fail.
    auto done = Context::withCancel(nullptr);
    done->cancel();
    EXPECT_FALSE(Scan(m, done, target()));
}

TEST_F(HostKeys, PublicKeyOnlyServerSendsPeopleToTheManualRoutes) {
    auto scanned = Scan(m, ctx(), target());
    ASSERT_TRUE(scanned);
    ASSERT_TRUE(Trust(m, *scanned));
    KeyPair key{"/k", "/k", "ssh-ed25519 AAAA x", false};
    // This suite's server was started without the password options, so a password install returns
    // a result with Manual set instead of an error.
    auto r = InstallKey(m, ctx(), "not-a-password", target(), key);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->Manual);
    EXPECT_FALSE(r->Installed || r->AlreadyPresent);
}

TEST_F(HostKeys, InstallRefusesAServerItDoesNotKnow) {
    KeyPair key{"/k", "/k", "ssh-ed25519 AAAA x", false};
    // With no known_hosts file at all, the install asks for the server to be confirmed first.
    EXPECT_EQ(InstallKey(m, ctx(), "pw", target(), key).error().text(),
              "confirm the server's identity before placing the key");
    // An empty known_hosts file exists but does not list the host, which gives a different
    // message: nothing was sent.
    writeText(m.KnownHostsPath(), "");
    EXPECT_EQ(InstallKey(m, ctx(), "pw", target(), key).error().text(),
              "the server's identity does not match what was confirmed a moment ago. Nothing was sent");
    // An empty password, an empty KeyPair and a blank username each get their own message.
    EXPECT_EQ(InstallKey(m, ctx(), "", target(), key).error().text(), "enter the server password to place the key");
    EXPECT_EQ(InstallKey(m, ctx(), "pw", target(), KeyPair{}).error().text(), "choose or create a key first");
    EXPECT_EQ(InstallKey(m, ctx(), "pw", {"", "127.0.0.1", " ", 22}, key).error().text(),
              "fill in the username for the server first");
}

TEST_F(HostKeys, SavedServerResolvesWithTheRealSsh) {
    // The second server is saved with no user and no identity, and the identity path contains a
    // space.
    ASSERT_TRUE(Save(m, "web", "203.0.113.9", "anna", 2222, "/keys/my key"));
    ASSERT_TRUE(Save(m, "db", "db.example.com", "", 22, ""));
    // A catch-all block is appended after the saved ones. ssh keeps the first value it reads for
    // each option, so "web" must still resolve to anna.
    writeText(m.ConfigPath(), readText(m.ConfigPath()) + "Host *\n    User fallback\n");
    // ssh -G prints the resolved options, one lowercase "name value" per line, so each expected
    // option is searched for with a newline on both sides.
    auto resolved = output(ctx(), {"/usr/bin/ssh", "-F", m.ConfigPath(), "-G", "web"});
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_NE(resolved->find("\nhostname 203.0.113.9\n"), std::string::npos) << *resolved;
    EXPECT_NE(resolved->find("\nuser anna\n"), std::string::npos);
    EXPECT_NE(resolved->find("\nport 2222\n"), std::string::npos);
    EXPECT_NE(resolved->find("\nidentityfile /keys/my key\n"), std::string::npos);
    auto db = output(ctx(), {"/usr/bin/ssh", "-F", m.ConfigPath(), "-G", "db"});
    ASSERT_TRUE(db);
    EXPECT_NE(db->find("\nhostname db.example.com\n"), std::string::npos);
    EXPECT_NE(db->find("\nport 22\n"), std::string::npos);
}

// A server that accepts the throwaway account's password.
class PasswordInstall : public SharedServer<PasswordInstall> {
public:
    // A throwaway account with a password, on a server that accepts password logins.
    static SshServer::Options options() { return {.passwordAccount = true, .passwordAuthentication = true}; }

protected:
    Target target() const { return {"acct", "127.0.0.1", server_->accountUser(), server_->port()}; }
    // Scans and trusts the server's host key, which InstallKey and TestLogin require first.
    void trust() {
        auto key = Scan(m, ctx(), target());
        ASSERT_TRUE(key) << key.error().text();
        ASSERT_TRUE(Trust(m, *key));
    }
    // An ssh on PATH that keeps to this manager's known_hosts and no agent.
    void backupWithKeyAlone(const std::string& privateKey);
    std::unique_ptr<ScopedEnv> sshOnPath() {
        // The wrapper config keeps ssh to this manager's known_hosts and turns the agent off.
        writeText(tmp / "bin/cfg", "UserKnownHostsFile " + m.KnownHostsPath() +
                                       "\nGlobalKnownHostsFile /dev/null\nIdentityAgent none\n");
        // Any code that runs "ssh" from PATH now gets /usr/bin/ssh with that config. The path is
        // shell-quoted, so a temporary directory with spaces still works.
        std::string wrapper = "#!/bin/sh\nexec /usr/bin/ssh -F " + shellQuote((tmp / "bin/cfg").string()) + " \"$@\"\n";
        EXPECT_TRUE(writeFileAtomic((tmp / "bin/ssh").string(), wrapper, 0755));
        // The wrapper's directory comes first on PATH, ahead of the system ssh. The returned
        // ScopedEnv puts PATH back when it goes out of scope.
        std::string path = (tmp / "bin").string() + ":" + std::getenv("PATH");
        return std::make_unique<ScopedEnv>("PATH", path.c_str());
    }
};

// A site in the account's home, backed up over ssh with the placed key and
// nothing else: no agent, no password.
void PasswordInstall::backupWithKeyAlone(const std::string& privateKey) {
    const std::string root = server_->accountHome() + "/site";
    // su runs the script as the account user. "sh" becomes $0 and root becomes $1, so for root
    // "/home/acct/site" it creates /home/acct/site/wp-content/uploads/note.txt.
    auto made = output(ctx(), {"su", "-s", "/bin/sh", "-c",
                               "mkdir -p \"$1/wp-content/uploads\" && echo hello > \"$1/wp-content/uploads/note.txt\"",
                               "--", server_->accountUser(), "sh", root});
    ASSERT_TRUE(made) << made.error().text();
    config::Site site{.Name = "acct-site", .Root = root, .Host = "127.0.0.1", .User = server_->accountUser(),
                      .Port = server_->port(), .Identity = privateKey};
    // A "content" backup over ssh that can only log in with the given key.
    auto set = backup::Create(runner::Runner{}, ctx(), site, "content", (tmp / "Backups").string());
    ASSERT_TRUE(set) << set.error().text() << "\n" << server_->log();
    auto manifest = backup::ReadManifest(*set);
    ASSERT_TRUE(manifest) << manifest.error().text();
    // The set must pass verification against its own manifest.
    auto checked = backup::verifySet(*set, *manifest);
    EXPECT_TRUE(checked.ok) << backup::firstProblem(checked);
    // The content archive must hold the uploaded note.
    auto listing = output(ctx(), {"tar", "-tzf", *set + "/" + backup::kContentArchiveName});
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_NE(listing->find("uploads/note.txt"), std::string::npos) << *listing;
}

TEST_F(PasswordInstall, KeyLandsOnceThenLoginWorksWithTheKeyAlone) {
    trust();
    // Creates or reuses the "vantor" key in the manager's directory; the first argument is left
    // empty.
    auto key = EnsureKey(m, ctx(), "", "vantor");
    ASSERT_TRUE(key) << key.error().text();
    auto path = sshOnPath();
    // Before the key is placed, login with it must be refused with the username-or-key message.
    auto before = TestLogin(m, ctx(), key->Private, target());
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().text(),
              "The server refused the key. It is usually the username, or the key not being placed yet.");

    auto r = InstallKey(m, ctx(), server_->accountPassword(), target(), *key);
    ASSERT_TRUE(r) << r.error().text() << "\n" << server_->log();
    EXPECT_TRUE(r->Installed);
    EXPECT_EQ(r->Detail, "The key is on the server. No password is needed from now on.");
    std::string home = server_->accountHome();
    // authorized_keys must hold exactly the public key and a newline, inside a .ssh directory with
    // mode 0700 and a file with mode 0600.
    EXPECT_EQ(readText(home + "/.ssh/authorized_keys"), key->Public + "\n");
    struct stat st{};
    ASSERT_EQ(::stat((home + "/.ssh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home + "/.ssh/authorized_keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second install must find the key, report AlreadyPresent and leave the file with one line.
    auto again = InstallKey(m, ctx(), server_->accountPassword(), target(), *key);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->AlreadyPresent);
    EXPECT_FALSE(again->Installed);
    EXPECT_EQ(readText(home + "/.ssh/authorized_keys"), key->Public + "\n");

    auto login = TestLogin(m, ctx(), key->Private, target());
    EXPECT_TRUE(login) << (login ? "" : login.error().text());
    auto ssh = realSSH(m, *server_, server_->accountUser(), key->Private);
    EXPECT_TRUE(ssh.ok()) << ssh.out;
    // Proves the placed key alone is enough for the program's own backup.
    backupWithKeyAlone(key->Private);

    // Once the host is gone from known_hosts, TestLogin reports an unconfirmed identity instead of
    // a refused key.
    writeText(m.KnownHostsPath(), "");
    auto unconfirmed = TestLogin(m, ctx(), key->Private, target());
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error().text(),
              "The server's identity is not confirmed yet. Go back a step and confirm the fingerprint.");
}

TEST_F(PasswordInstall, WrongPasswordIsRefused) {
    trust();
    // The wrong password must be refused even though the key text itself is never used.
    KeyPair key{"/k", "/k", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIwrong x", false};
    auto r = InstallKey(m, ctx(), server_->accountPassword() + "x", target(), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "the server refused that password. Check the username and password, or use the manual route below if "
              "this server does not accept password logins");
}

// Everything through the API: the password shows up in no answer, no file
// the program wrote and nothing it logged.
TEST_F(PasswordInstall, ApiStepsKeepThePasswordToThemselves) {
    // HOME sits under tmp, so the default ~/.ssh paths the API uses land inside the test
    // directory.
    ScopedEnv homeEnv("HOME", (tmp / "home").c_str());
    ScopedEnv backups("VANTOR_BACKUPS", (tmp / "Backups").c_str());
    auto path = sshOnPath();
    auto store = config::Store::New((tmp / "cfg/config.json").string());
    ASSERT_TRUE(store);
    auto history = std::make_shared<history::Log>((tmp / "cfg/history.jsonl").string());
    dashboard::Server api(*store, history);

    // The alias is padded with spaces; the server list below expects "acct", so the API must trim
    // it.
    Json t = {{"alias", " acct "}, {"hostname", "127.0.0.1"}, {"user", server_->accountUser()},
              {"port", server_->port()}};
    std::vector<std::string> answers;
    // Every reply is kept, so the password search at the end covers every answer the API gave.
    auto post = [&](const std::string& route, Json body) {
        auto res = test::call(api, "POST", route, body.dump());
        answers.push_back(res.body);
        return res;
    };
    // stderr is captured from the first request to the last, to check what the program logged.
    testing::internal::CaptureStderr();
    auto scan = post("/api/servers/scan", t);
    ASSERT_EQ(scan.status, 200) << scan.body;
    Json scanned = Json::parse(scan.body);
    Json trustBody = t;
    trustBody["fingerprint"] = scanned["hostKey"]["fingerprint"];
    auto trusted = post("/api/servers/trust", trustBody);
    ASSERT_EQ(trusted.status, 200) << trusted.body;
    EXPECT_EQ(Json::parse(trusted.body)["status"], "trusted");
    EXPECT_EQ(Json::parse(trusted.body)["hostKey"]["known"], true);

    auto key = post("/api/servers/key", t);
    ASSERT_EQ(key.status, 200) << key.body;
    Json k = Json::parse(key.body);
    // The key goes in the default location with the comment "vantor-" plus the alias. The copy
    // command quotes user@host for the shell.
    EXPECT_EQ(k["key"]["display"], "~/.ssh/id_vantor_ed25519");
    EXPECT_EQ(k["key"]["created"], true);
    EXPECT_TRUE(k["key"]["public"].get<std::string>().ends_with(" vantor-acct"));
    EXPECT_EQ(k["copyCommand"], "ssh-copy-id -i ~/.ssh/id_vantor_ed25519.pub -p " + std::to_string(server_->port()) +
                                    " '" + server_->accountUser() + "@127.0.0.1'");

    Json wrong = t;
    wrong["password"] = server_->accountPassword() + "-wrong";
    // The wrong password comes first and must give 400 without breaking the later install.
    auto refused = post("/api/servers/install", wrong);
    EXPECT_EQ(refused.status, 400);
    Json install = t;
    install["password"] = server_->accountPassword();
    auto placed = post("/api/servers/install", install);
    ASSERT_EQ(placed.status, 200) << placed.body;
    Json p = Json::parse(placed.body);
    EXPECT_EQ(dumpJson(p["result"]),
              R"({"installed":true,"already_present":false,"manual":false,"detail":"The key is on the server. No password is needed from now on."})");
    // The key was made by the earlier /api/servers/key call, so this time it is reused, not
    // created.
    EXPECT_EQ(p["key"]["created"], false);

    Json test = t;
    // The identity is given with a leading ~, which must resolve against the HOME set above.
    test["identity"] = "~/.ssh/id_vantor_ed25519";
    auto tested = post("/api/servers/test", test);
    EXPECT_EQ(tested.body, "{\"ok\":true,\"detail\":\"Logged in and ran a command successfully.\"}\n");
    Json bad = test;
    bad["user"] = "nobody-here";
    auto failed = post("/api/servers/test", bad);
    // A failed login is still a 200 answer, with ok set to false.
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(Json::parse(failed.body)["ok"], false);

    Json save = t;
    save["identity"] = (tmp / "home/.ssh/id_vantor_ed25519").string();
    auto saved = post("/api/servers/save", save);
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The save writes into the .ssh/config under the test's HOME.
    EXPECT_EQ(Json::parse(saved.body)["configPath"], (tmp / "home/.ssh/config").string());
    auto listed = test::call(api, "GET", "/api/servers");
    answers.push_back(listed.body);
    Json servers = Json::parse(listed.body)["servers"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["alias"], "acct");
    EXPECT_EQ(servers[0]["managed"], true);
    answers.push_back(test::call(api, "GET", "/api/ssh-keys").body);
    std::string logged = testing::internal::GetCapturedStderr();

    const std::string& pw = server_->accountPassword();
    for (const auto& a : answers) EXPECT_EQ(a.find(pw), std::string::npos) << a;
    EXPECT_EQ(logged.find(pw), std::string::npos);
    // Every regular file under the test directory is searched for the password: config, history,
    // keys and ssh config.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(readText(e.path()).find(pw), std::string::npos) << e.path();
    }
    // The account's home on the server is searched the same way, authorized_keys included.
    for (const auto& e : fs::recursive_directory_iterator(server_->accountHome())) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(readText(e.path()).find(pw), std::string::npos) << e.path();
    }
}

TEST(KbdInteractiveInstall, EveryPromptGetsThePassword) {
    // A separate server with keyboard-interactive authentication turned on. InstallKey must answer
    // each prompt it gets with the password.
    auto s = SshServer::start({.passwordAccount = true, .kbdInteractiveAuthentication = true});
    ASSERT_TRUE(s) << s.error().text();
    TempDir tmp;
    Manager m{(tmp / "home/.ssh").string()};
    Target target{"", "127.0.0.1", (*s)->accountUser(), (*s)->port()};
    auto hk = Scan(m, ctx(), target);
    ASSERT_TRUE(hk) << hk.error().text();
    ASSERT_TRUE(Trust(m, *hk));
    auto key = EnsureKey(m, ctx(), "", "vantor");
    ASSERT_TRUE(key);
    // The wrong password must be refused with the same message as a password login, before the
    // right one places the key.
    auto wrong = InstallKey(m, ctx(), "wrong", target, *key);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().text().starts_with("the server refused that password.")) << wrong.error().text();
    auto r = InstallKey(m, ctx(), (*s)->accountPassword(), target, *key);
    ASSERT_TRUE(r) << r.error().text() << "\n" << (*s)->log();
    EXPECT_TRUE(r->Installed);
    EXPECT_EQ(readText((*s)->accountHome() + "/.ssh/authorized_keys"), key->Public + "\n");
}

}  // namespace
}  // namespace sitewarden::sshsetup
