// sitewarden-serve as a real program on a real loopback port.
#include <gtest/gtest.h>

#include <thread>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "core/json.hpp"
#include "support/httpclient.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::test;

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One running server with its own home, configuration and backup folder.
struct Served {
    // Members are destroyed in reverse order of declaration, so child is destroyed before dir, the
    // folder holding its home, configuration and stderr file.
    TempDir dir;
    std::unique_ptr<ChildProcess> child;
    int port = 0;
    std::string token;
    // The first line is kept whole, so tests can compare the exact announcement as well as the
    // parsed port and token.
    std::string firstLine;

    // These are the same paths serveEnv hands the server. A prepare callback writes its fixtures
    // here before the child starts.
    std::filesystem::path configPath() const { return dir / "config/vantor/config.json"; }
    std::filesystem::path backupsPath() const { return dir / "backups"; }
    std::string stderrText() const { return readText(dir / "stderr.txt"); }
};

// When envToken holds a value it becomes SITEWARDEN_TOKEN. Nullopt passes it in the same form as
// the fixed XDG_CONFIG_HOME entry.
std::vector<std::string> serveEnv(const TempDir& dir, std::optional<std::string> envToken) {
    return environWith({
        {"HOME", (dir / "home").string()},
        {"VANTOR_CONFIG", (dir / "config/vantor/config.json").string()},
        {"VANTOR_BACKUPS", (dir / "backups").string()},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"SITEWARDEN_TOKEN", std::move(envToken)},
    });
}

// Starts the server; `prepare` writes fixtures before it starts.
std::unique_ptr<Served> startServe(std::vector<std::string> args = {},
                                   std::optional<std::string> envToken = std::nullopt,
                                   const std::function<void(Served&)>& prepare = {}) {
    // Served is returned even when startup fails, with port left at 0. Callers stop on
    // ASSERT_GT(s->port, 0).
    auto s = std::make_unique<Served>();
    std::filesystem::create_directories(s->dir / "home");
    // prepare runs before the child exists, so the configuration and backup sets are already on
    // disk when the server starts.
    if (prepare) prepare(*s);
    std::vector<std::string> argv{SW_BINARY_DIR "/sitewarden-serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    s->child = std::make_unique<ChildProcess>(argv, serveEnv(s->dir, std::move(envToken)),
                                              (s->dir / "stderr.txt").string());
    auto line = s->child->readLine();
    // ADD_FAILURE records a nonfatal failure, since ASSERT_* cannot return from a function that
    // returns a value. The early return leaves port 0 for the caller's check.
    if (!line) {
        ADD_FAILURE() << "no first line; stderr: " << s->stderrText();
        return s;
    }
    s->firstLine = *line;
    static const std::regex kLine(R"(^Sitewarden is serving on http://127\.0\.0\.1:([0-9]+)/\?token=(.+)$)");
    std::smatch m;
    // When the line does not match, the test fails here and port and token stay unset.
    if (!std::regex_match(s->firstLine, m, kLine)) {
        ADD_FAILURE() << "unexpected first line: " << s->firstLine;
        return s;
    }
    s->port = std::stoi(m[1]);
    s->token = m[2];
    return s;
}

// A port that was free a moment ago.
int freePort() {
    // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads back
    // which one. The socket is closed again, so another process may take the port before the
    // server binds it. The result is -1 when bind or getsockname fails.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

Json parseBody(const HttpReply& r) {
    // A body that is not JSON adds a nonfatal failure and yields a default Json, so the caller's
    // comparisons fail instead of dereferencing an error.
    auto j = decodeAll(r.body);
    EXPECT_TRUE(j) << "body is not JSON: " << r.body;
    return j ? *j : Json();
}

void expectExit(ChildProcess& child, int wantStatus) {
    // wait() gives no status while the child still runs. WIFEXITED is false when a signal ended
    // it. These asserts return only from this helper, so the caller goes on to its next checks.
    auto st = child.wait();
    ASSERT_TRUE(st) << "still running";
    ASSERT_TRUE(WIFEXITED(*st)) << "wait status " << *st;
    EXPECT_EQ(WEXITSTATUS(*st), wantStatus);
}

TEST(Serve, QueryTokenAnswersAndSetsTheCookieThatThenWorksAlone) {
    auto s = startServe();
    ASSERT_GT(s->port, 0);

    auto first = httpGet(s->port, "/api/ping?token=" + s->token);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(parseBody(*first), Json({{"app", "vantor-dashboard"}}));
    std::string cookie = first->header("Set-Cookie");
    ASSERT_FALSE(cookie.empty());
    // pair is name=value, up to the first attribute. The part after '=' must be the token itself.
    std::string pair = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(pair.substr(pair.find('=') + 1), s->token);
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;

    // Another cookie comes first, so the server must pick its own out of several. No Set-Cookie
    // follows when the cookie alone already authenticates.
    auto withCookie = httpGet(s->port, "/api/ping", {{"Cookie", "other=1; " + pair}});
    ASSERT_TRUE(withCookie) << withCookie.error().text();
    EXPECT_EQ(withCookie->status, 200);
    EXPECT_EQ(parseBody(*withCookie), Json({{"app", "vantor-dashboard"}}));
    EXPECT_TRUE(withCookie->header("Set-Cookie").empty());

    // The same token as a bearer header also authenticates, with neither cookie nor query.
    auto bearer = httpGet(s->port, "/api/ping", {{"Authorization", "Bearer " + s->token}});
    ASSERT_TRUE(bearer) << bearer.error().text();
    EXPECT_EQ(bearer->status, 200);
    EXPECT_EQ(parseBody(*bearer), Json({{"app", "vantor-dashboard"}}));
}

TEST(Serve, RefusesBeforeTheHandlerRuns) {
    // A fixed 16-character token lets the wrong-token cases differ from it in the last character,
    // be one character short, or be one character longer.
    auto s = startServe({"--token", "0123456789abcdef"});
    ASSERT_GT(s->port, 0);
    const std::string port = std::to_string(s->port);
    const std::string tok = s->token;
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        HeaderList headers;
        int want;
    };
    // 401 marks a missing or wrong token. 403 marks a refused Host or Origin. The foreign host
    // case without a token still expects 403, so the Host check decides before the token check.
    // The last three cases show which hosts and origins pass.
    const std::vector<Case> cases = {
        // With the token this answers 405, so a 401 shows the handler never saw it.
        {"control: token, wrong method", "POST", "/api/ping?token=" + tok, {}, 405},
        {"no token, wrong method", "POST", "/api/ping", {}, 401},
        {"no token", "GET", "/api/ping", {}, 401},
        {"wrong query token", "GET", "/api/ping?token=0123456789abcdeX", {}, 401},
        {"query token prefix", "GET", "/api/ping?token=0123456789abcde", {}, 401},
        {"query token longer", "GET", "/api/ping?token=" + tok + "0", {}, 401},
        {"token under another name", "GET", "/api/ping?tok=" + tok, {}, 401},
        {"wrong cookie", "GET", "/api/ping", {{"Cookie", "sitewarden_token=nope"}}, 401},
        {"token in a cookie of another name", "GET", "/api/ping", {{"Cookie", "session=" + tok}}, 401},
        {"wrong bearer", "GET", "/api/ping", {{"Authorization", "Bearer nope"}}, 401},
        {"token without bearer scheme", "GET", "/api/ping", {{"Authorization", "Basic " + tok}}, 401},
        {"foreign host", "GET", "/api/ping?token=" + tok, {{"Host", "evil.example:" + port}}, 403},
        {"served host, other port", "GET", "/api/ping?token=" + tok, {{"Host", "127.0.0.1:1"}}, 403},
        {"host without port", "GET", "/api/ping?token=" + tok, {{"Host", "127.0.0.1"}}, 403},
        {"foreign host, no token", "GET", "/api/ping", {{"Host", "evil.example"}}, 403},
        {"foreign origin", "GET", "/api/ping", {{"Origin", "http://evil.example"}, {"Authorization", "Bearer " + tok}}, 403},
        {"origin on another port", "GET", "/api/ping?token=" + tok, {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"https origin", "GET", "/api/ping?token=" + tok, {{"Origin", "https://127.0.0.1:" + port}}, 403},
        {"opaque origin", "POST", "/api/ping?token=" + tok, {{"Origin", "null"}}, 403},
        {"localhost host", "GET", "/api/ping?token=" + tok, {{"Host", "localhost:" + port}}, 200},
        {"own origin", "GET", "/api/ping?token=" + tok, {{"Origin", "http://127.0.0.1:" + port}}, 200},
        {"localhost origin", "GET", "/api/ping", {{"Origin", "http://localhost:" + port}, {"Authorization", "Bearer " + tok}}, 200},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds c.what to every failure message inside this iteration.
        SCOPED_TRACE(c.what);
        auto r = httpCall(s->port, HttpCall{.method = c.method, .target = c.target, .headers = c.headers, .body = {}});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.want) << r->body;
        // Each refusal answers with a JSON error string and sets no cookie. This holds even in the
        // 403 cases whose query token was right.
        if (c.want == 401 || c.want == 403) {
            Json body = parseBody(*r);
            EXPECT_TRUE(body.contains("error") && body["error"].is_string()) << r->body;
            EXPECT_TRUE(r->header("Set-Cookie").empty());
        }
    }
}

TEST(Serve, PassesTheDecodedPathAndAnswersHeadWithoutABody) {
    auto s = startServe();
    ASSERT_GT(s->port, 0);
    HeaderList auth{{"Authorization", "Bearer " + s->token}};

    // %70 decodes to 'p', so the router must see /api/ping after decoding.
    auto encoded = httpGet(s->port, "/api/%70ing", auth);
    ASSERT_TRUE(encoded) << encoded.error().text();
    EXPECT_EQ(encoded->status, 200);
    EXPECT_EQ(parseBody(*encoded), Json({{"app", "vantor-dashboard"}}));

    // What a browser asks for; loopback answers stay uncompressed.
    HeaderList browser = auth;
    browser.push_back({"Accept-Encoding", "gzip, deflate, br"});
    // The body must equal the source file byte for byte. Together with the empty Content-Encoding,
    // this shows the asset is served unaltered.
    auto get = httpGet(s->port, "/assets/app.css", browser);
    ASSERT_TRUE(get) << get.error().text();
    ASSERT_EQ(get->status, 200);
    ASSERT_FALSE(get->body.empty());
    EXPECT_EQ(get->header("Content-Encoding"), "");
    EXPECT_EQ(get->body, readText(std::filesystem::path(SW_SOURCE_DIR) / "src/web/app.css"));

    // HEAD must send exactly one Content-Length, and it must equal the size of the GET body.
    auto head = httpCall(s->port, HttpCall{.method = "HEAD", .target = "/assets/app.css", .headers = auth, .body = {}});
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.count("Content-Length"), 1u);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
    EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type"));
}

std::string manifest(const std::string& createdAt) {
    // A minimal manifest: only created_at varies, and files is empty.
    return R"({"version":1,"site":"shop","scope":"full","source":"/srv/shop","created_at":")" + createdAt +
           R"(","files":[]})";
}

TEST(Serve, StateListsTheSitesAndTheSetsNewestFirst) {
    // The last_run at year 1 gives the site a schedule value. The config lists one site, so sites
    // must have exactly one entry.
    auto s = startServe({}, std::nullopt, [](Served& f) {
        writeText(f.configPath(), R"({
  "version": 1,
  "sites": {
    "shop": {"name": "shop", "root": "/srv/shop", "schedule": {"last_run": "0001-01-01T00:00:00Z"}}
  }
})");
        // Named so that name order and time order disagree.
        writeText(f.backupsPath() / "shop-a/manifest.json", manifest("2026-01-02T03:04:05Z"));
        writeText(f.backupsPath() / "shop-b/manifest.json", manifest("2026-01-05T03:04:05Z"));
        // A folder without manifest.json is not a set, so backups must list only shop-a and
        // shop-b.
        std::filesystem::create_directories(f.backupsPath() / "not-a-set");
    });
    ASSERT_GT(s->port, 0);

    auto r = httpGet(s->port, "/api/state?token=" + s->token);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    Json j = parseBody(*r);
    ASSERT_TRUE(j["sites"].is_array()) << r->body;
    ASSERT_EQ(j["sites"].size(), 1u) << r->body;
    EXPECT_EQ(j["sites"][0]["name"], "shop");
    EXPECT_EQ(j["sites"][0]["root"], "/srv/shop");
    ASSERT_TRUE(j["backups"].is_array()) << r->body;
    ASSERT_EQ(j["backups"].size(), 2u) << r->body;
    // shop-b was created on the fifth, after shop-a on the second. Newest first therefore puts
    // shop-b ahead, although shop-a sorts first by name.
    EXPECT_EQ(j["backups"][0]["name"], "shop-b");
    EXPECT_EQ(j["backups"][1]["name"], "shop-a");
    EXPECT_EQ(j["backups"][0]["path"], (s->backupsPath() / "shop-b").string());
    EXPECT_EQ(j["backup_dir"], s->backupsPath().string());
}

TEST(Serve, TakesPortAndTokenFromFlagsThenEnvironment) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    {
        // With both a flag token and an environment token, the flag wins. The announcement shows
        // flagtoken, and the environment token is refused with 401.
        auto s = startServe({"--port", std::to_string(port), "--token", "flagtoken"}, "envtoken");
        EXPECT_EQ(s->firstLine,
                  "Sitewarden is serving on http://127.0.0.1:" + std::to_string(port) + "/?token=flagtoken");
        auto r = httpGet(port, "/api/ping", {{"Authorization", "Bearer flagtoken"}});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);
        auto env = httpGet(port, "/api/ping", {{"Authorization", "Bearer envtoken"}});
        ASSERT_TRUE(env) << env.error().text();
        EXPECT_EQ(env->status, 401);
    }
    {
        // Without a --token flag, the environment token is the one announced and accepted.
        auto s = startServe({}, "envtoken");
        EXPECT_EQ(s->token, "envtoken");
        auto r = httpGet(s->port, "/api/ping", {{"Authorization", "Bearer envtoken"}});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);
    }
    {
        // With neither source, each server makes its own token: 32 lowercase hex characters,
        // different each time. The ports differ because both servers run at once.
        auto a = startServe();
        auto b = startServe();
        EXPECT_TRUE(std::regex_match(a->token, std::regex("[0-9a-f]{32}"))) << a->token;
        EXPECT_TRUE(std::regex_match(b->token, std::regex("[0-9a-f]{32}"))) << b->token;
        EXPECT_NE(a->token, b->token);
        EXPECT_NE(a->port, b->port);
    }
}

TEST(Serve, EndsWithStatusZeroOnSigtermAndSigint) {
    // Each signal gets a fresh server, because the previous one has exited.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        auto s = startServe();
        ASSERT_GT(s->port, 0);
        auto r = httpGet(s->port, "/api/ping?token=" + s->token);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);
        // After a clean exit, readRest() must be empty, so nothing was printed after the first
        // line. A request then fails because nothing listens on the port any more.
        s->child->signal(sig);
        expectExit(*s->child, 0);
        EXPECT_EQ(s->child->readRest(), "");
        EXPECT_FALSE(httpGet(s->port, "/api/ping?token=" + s->token)) << "still answering";
    }
}

TEST(Serve, UnknownFlagsPrintUsageAndExitTwo) {
    // The cases are an unknown flag, --port without a value, a non-numeric port, a positional
    // argument and an empty token. Each must exit with status 2, print usage on stderr, and print
    // nothing on stdout.
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--port"}, {"--port", "x"},
                                          {"extra"}, {"--token", ""}}) {
        // Two cases start with "--port", so the trace alone does not tell those two apart.
        SCOPED_TRACE(args[0]);
        TempDir dir;
        std::vector<std::string> argv{SW_BINARY_DIR "/sitewarden-serve"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child(argv, serveEnv(dir, std::nullopt), (dir / "stderr.txt").string());
        expectExit(child, 2);
        EXPECT_EQ(child.readRest(), "");
        EXPECT_NE(readText(dir / "stderr.txt").find("usage: sitewarden-serve"), std::string::npos);
    }
}

}  // namespace

TEST(Serve, ScheduleAnswersWithAndWithoutTheLoop) {
    auto plain = startServe();
    ASSERT_GT(plain->port, 0);
    auto r = httpGet(plain->port, "/api/schedule?token=" + plain->token);
    ASSERT_TRUE(r) << r.error().text();
    // Without --schedule, the loop is not running and events is null.
    EXPECT_EQ(parseBody(*r), (Json{{"events", nullptr}, {"running", false}}));

    // A due site that cannot be backed up: the loop's first pass records why.
    auto s = startServe({"--schedule"}, std::nullopt, [](Served& f) {
        writeText(f.configPath(), R"({"sites": {"shop": {"name": "shop", "root": "/nowhere/shop",
            "schedule": {"every": "daily", "last_run": "0001-01-01T00:00:00Z"}}}})");
    });
    ASSERT_GT(s->port, 0);
    Json j;
    // The test polls up to 100 times at 100 ms, about 10 seconds in all, for the first event. If
    // none arrives, j keeps the last reply and the checks below fail.
    for (int i = 0; i < 100; ++i) {
        auto got = httpGet(s->port, "/api/schedule?token=" + s->token);
        ASSERT_TRUE(got) << got.error().text();
        j = parseBody(*got);
        if (j["events"].is_array() && !j["events"].empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(j["running"], true);
    ASSERT_EQ(j["events"].size(), 1u) << j.dump();
    EXPECT_EQ(j["events"][0]["site"], "shop");
    EXPECT_EQ(j["events"][0]["kind"], "error");
    EXPECT_EQ(j["events"][0]["ok"], false);
    // rfind from position 0 matches only at the start, so it tests that the message begins with
    // this prefix.
    EXPECT_EQ(j["events"][0]["message"].get<std::string>().rfind("Scheduled backup of shop failed: ", 0), 0u)
        << j.dump();
    // The event also went to the history log, as a scheduled one.
    auto h = httpGet(s->port, "/api/history?token=" + s->token);
    ASSERT_TRUE(h);
    Json hist = parseBody(*h);
    ASSERT_EQ(hist["events"].size(), 1u) << h->body;
    EXPECT_EQ(hist["events"][0]["source"], "schedule");
    // The server must also end cleanly while its scheduling loop runs.
    s->child->signal(SIGTERM);
    expectExit(*s->child, 0);
}
