// The launcher count and notifications on a private session bus, with a
// small recording notification server; from this process, from the
// headless pass (its off-site copies included) and from sitewarden-serve.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "backup/format.hpp"
#include "backup/verify.hpp"
#include "config/store.hpp"
#include "core/command.hpp"
#include "core/json.hpp"
#include "dock/dock.hpp"
#include "history/log.hpp"
#include "notify/notify.hpp"
#include "offsite/offsite.hpp"
#include "offsite/settings.hpp"
#include "support/fakes.hpp"
#include "support/httpclient.hpp"
#include "support/mariadb.hpp"
#include "support/process.hpp"
#include "support/rclone_remotes.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
namespace fs = std::filesystem;

// Keeps the app name, summary and body of a Notify call; icon, actions and hints are dropped.
struct Notification {
    std::string app, summary, body;
};
// count stays -1 when a signal carries no "count" entry, so a missing count can be told apart from
// 0.
struct LauncherUpdate {
    std::string uri;
    std::int64_t count = -1;
    bool visible = false;
};

// Describes only the two methods this fake serves. Notify's arguments follow the notification
// spec: app name, replaces id, icon, summary, body, actions, hints and expire timeout, and it
// returns an id.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A private dbus-daemon with a notification server and a launcher listener
// on it, served by a main loop on a thread of its own.
class Bus {
public:
    // On failure the constructor sets problem and returns without a thread. Otherwise it blocks
    // until serve has run, so the name is owned and the signal subscription exists before any test
    // sends anything.
    explicit Bus(const TempDir& dir) {
        auto daemon = lookPath("dbus-daemon");
        if (!daemon) {
            problem = "dbus-daemon is needed (package dbus-daemon)";
            return;
        }
        fs::create_directories(dir / "bus");
        // --nofork keeps the daemon a child that SIGTERM can end; --print-address=1 writes its
        // address to stdout, which readLine reads.
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{*daemon, "--session", "--nofork", "--print-address=1",
                                     "--address=unix:dir=" + (dir / "bus").string()},
            test::environWith({}), (dir / "dbus.log").string());
        auto line = daemon_->readLine(30s);
        if (!line || line->empty()) {
            problem = "dbus-daemon gave no address";
            return;
        }
        address = *line;
        std::mutex mu;
        std::condition_variable cv;
        bool ready = false;
        thread_ = std::thread([&] {
            // Pushing context_ as the thread default ties the connection's method and signal
            // callbacks to context_, which is what loop_ runs.
            g_main_context_push_thread_default(context_);
            // Runs before ready is set, so registration and name ownership are done before the
            // constructor returns.
            serve();
            {
                std::lock_guard lock(mu);
                ready = true;
            }
            cv.notify_one();
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ready; });
    }

    ~Bus() {
        if (thread_.joinable()) {
            // Through the loop's own context, so a loop not yet running still ends.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; },
                loop_, nullptr);
            g_source_attach(quit, context_);
            g_source_unref(quit);
            thread_.join();
        }
        // Closed only after the thread is joined, so no callback is still running on the
        // connection.
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        // The daemon is stopped last, after our own connection has closed.
        if (daemon_) daemon_->signal(SIGTERM);
    }

    // Read by onCall on the loop thread, hence the lock.
    void setMarkup(bool on) {
        std::lock_guard lock(mu_);
        markup_ = on;
    }

    // Waits for the n-th notification (1-based) to arrive.
    std::optional<Notification> notification(size_t n, std::chrono::seconds timeout = 20s) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return notes_.size() >= n; })) return std::nullopt;
        return notes_[n - 1];
    }
    // Works like notification, but for launcher Update signals.
    std::optional<LauncherUpdate> update(size_t n, std::chrono::seconds timeout = 20s) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return updates_.size() >= n; })) return std::nullopt;
        return updates_[n - 1];
    }

    // Empty when the bus is ready; tests assert this before using address, which they pass as
    // DBUS_SESSION_BUS_ADDRESS.
    std::string problem;
    std::string address;

private:
    // Connects as a bus client (authenticating and registering with the daemon), exports the
    // notification object, takes the well-known name and listens for launcher Update signals from
    // any sender and path.
    void serve() {
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!conn_) return;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // Static, so the table outlives the registration; only the method-call handler is set.
        static const GDBusInterfaceVTable vtable = {&Bus::onCall, nullptr, nullptr, {}};
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // Flag 4 is DBUS_NAME_FLAG_DO_NOT_QUEUE. The reply is ignored, since nothing else on this
        // private bus asks for the name.
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        g_dbus_connection_signal_subscribe(conn_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Bus::onSignal, this, nullptr);
    }

    // Runs on the loop thread and holds mu_ for the whole call. Any method other than
    // GetCapabilities is handled as Notify, the only other method in the introspection.
    static void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Bus*>(data);
        std::lock_guard lock(self->mu_);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&caps, "s", "body");
            if (self->markup_) g_variant_builder_add(&caps, "s", "body-markup");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
        }
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariantIter *actions = nullptr, *hints = nullptr;
        // The &s formats borrow strings from params; they are copied into std::string by push_back
        // before params goes away. The array arguments come back as iterators that must be freed.
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        self->notes_.push_back({app, summary, body});
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        self->cv_.notify_all();
        // Every notification is answered with id 1.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }

    static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                         gpointer data) {
        auto* self = static_cast<Bus*>(data);
        const char* uri = nullptr;
        GVariant* props = nullptr;
        // @a{sv} returns the dictionary as its own reference, released below.
        g_variant_get(params, "(&s@a{sv})", &uri, &props);
        LauncherUpdate u;
        u.uri = uri;
        // g_variant_lookup leaves the default untouched when the key is absent or has another
        // type. visible goes through a gboolean because the lookup writes a gboolean, not a bool.
        g_variant_lookup(props, "count", "x", &u.count);
        gboolean visible = FALSE;
        g_variant_lookup(props, "count-visible", "b", &visible);
        u.visible = visible;
        g_variant_unref(props);
        std::lock_guard lock(self->mu_);
        self->updates_.push_back(u);
        self->cv_.notify_all();
    }

    std::unique_ptr<ChildProcess> daemon_;
    // Created in member initialisers, so they exist even when the constructor returns early; the
    // destructor unrefs them in every case.
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    bool markup_ = false;
    std::vector<Notification> notes_;
    std::vector<LauncherUpdate> updates_;
};

// Quotes, backslashes, tags, an entity, an apostrophe, a non-ASCII dash and a percent sign, to
// check that nothing is altered or interpreted.
const std::string kTricky = "Backup of \"shop\" failed: C:\\path\\ <b>&amp; 'x' \u2014 100%";

TEST(DesktopBus, NotificationsArriveAsWritten) {
    TempDir dir;
    Bus bus(dir);
    ASSERT_EQ(bus.problem, "");
    test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());

    // The server has not advertised body-markup yet, so the body must arrive byte for byte.
    notify::show(notify::failureTitle("shop"), kTricky);
    auto n = bus.notification(1);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->app, "Sitewarden");
    EXPECT_EQ(n->summary, "Sitewarden \u2014 shop");
    EXPECT_EQ(n->body, kTricky);

    // A server that reads markup gets the text escaped, so it shows it as written.
    bus.setMarkup(true);
    // With an empty site name the summary is just "Sitewarden".
    notify::notifyFailure({.site = "", .kind = "error", .message = kTricky, .ok = false});
    n = bus.notification(2);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->summary, "Sitewarden");
    // The expected body is GLib's own escaping of the same text.
    gchar* escaped = g_markup_escape_text(kTricky.c_str(), -1);
    EXPECT_EQ(n->body, escaped);
    g_free(escaped);
}

TEST(DesktopBus, NoSessionBusIsNotAFailure) {
    // With both variables unset no session bus can be located; the test passes if show returns.
    test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", nullptr);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    notify::show("Sitewarden", "nobody listens");  // returns without a bus
}

TEST(DesktopBus, BadgeIsTheLauncherCount) {
    TempDir dir;
    Bus bus(dir);
    ASSERT_EQ(bus.problem, "");
    test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());

    // "3" becomes count 3 with the count shown; an empty string becomes count 0 with it hidden.
    dock::SetBadge("3");
    auto u = bus.update(1);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->uri, "application://sitewarden.desktop");
    EXPECT_EQ(u->count, 3);
    EXPECT_TRUE(u->visible);

    dock::SetBadge("");
    u = bus.update(2);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->count, 0);
    EXPECT_FALSE(u->visible);
}

TEST(DesktopBus, HeadlessPassNotifiesItsFailures) {
    TempDir dir;
    Bus bus(dir);
    ASSERT_EQ(bus.problem, "");
    // The only site has a root that does not exist, and its last run is the zero time, so the
    // daily schedule is due and its backup fails.
    test::writeText(dir / "store/config.json",
                    R"({"version":1,"sites":{"shop":{"name":"shop","root":")" + (dir / "missing").string() +
                        R"(","schedule":{"every":"daily","hour":0,"keep":2,"last_run":"0001-01-01T00:00:00Z"}}}})");
    fs::create_directories(dir / "tmp");
    Command pass{.args = {SW_BINARY_DIR "/sitewarden", "--schedule-pass"},
                 .env = std::vector<std::string>{"HOME=" + (dir / "home").string(),
                                                 "VANTOR_CONFIG=" + (dir / "store/config.json").string(),
                                                 "VANTOR_BACKUPS=" + (dir / "backups").string(),
                                                 "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
                                                 "TMPDIR=" + (dir / "tmp").string(), "PATH=/usr/bin:/bin",
                                                 "DBUS_SESSION_BUS_ADDRESS=" + bus.address},
                 .stderrTo = Output::captured()};
    auto out = pass.run(Context::withTimeout(Context::background(), 2min));
    // The pass itself exits successfully even though the site's backup failed; the failure
    // surfaces only as a notification.
    ASSERT_TRUE(out.ok()) << out.err;
    auto n = bus.notification(1);
    ASSERT_TRUE(n) << "no notification; stderr: " << out.err;
    EXPECT_EQ(n->summary, "Sitewarden \u2014 shop");
    EXPECT_FALSE(n->body.empty());
}

TEST(DesktopBus, HeadlessPassCopiesTheNewSetOffsiteAndNotifiesARefusal) {
    TempDir dir;
    Bus bus(dir);
    ASSERT_EQ(bus.problem, "");
    auto db = test::MariaDB::start();
    ASSERT_TRUE(db) << db.error().text();
    auto wp = test::WordPressSite::create(**db, (dir / "site").string());
    ASSERT_TRUE(wp) << wp.error().text();
    auto sshd = test::SshServer::start();
    ASSERT_TRUE(sshd) << sshd.error().text();
    auto remotes = test::RcloneRemotes::start(**sshd);
    ASSERT_TRUE(remotes) << remotes.error().text();

    const std::string storePath = (dir / "cfg/config.json").string();
    const fs::path backups = dir / "Backups";
    auto store = *config::Store::New(storePath);
    // LastRun keeps its default, which makes the site due on the first pass.
    auto due = [&] {
        ASSERT_TRUE(store.Update([&](config::Config& cfg) -> Result<bool> {
            cfg.Sites["shop"] = config::Site{.Name = "shop", .Root = (*wp)->root(),
                                             .schedule = {.Every = "daily", .Hour = 0, .Keep = 2}};
            return true;
        }));
    };
    due();
    const fs::path copies = dir / "offsite";
    fs::create_directories(copies);
    ASSERT_TRUE(offsite::saveSettings(store.Dir(), {.destination = "sftp:" + copies.string()}));
    fs::create_directories(dir / "tmp");
    // No wp on this PATH: the backup takes the secure dump fallback.
    Command pass{.args = {SW_BINARY_DIR "/sitewarden", "--schedule-pass"},
                 .env = std::vector<std::string>{"HOME=" + (dir / "home").string(), "VANTOR_CONFIG=" + storePath,
                                                 "VANTOR_BACKUPS=" + backups.string(),
                                                 "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
                                                 "TMPDIR=" + (dir / "tmp").string(), "PATH=/usr/bin:/bin",
                                                 "RCLONE_CONFIG=" + (*remotes)->configPath(),
                                                 "DBUS_SESSION_BUS_ADDRESS=" + bus.address},
                 .stdoutTo = Output::captured(), .stderrTo = Output::captured()};
    history::Log history(history::DefaultPath(storePath));
    // Keeps only "offsite" events, so events[0] is always the newest off-site result.
    auto offsiteEvents = [&] {
        std::vector<history::Event> found;
        auto all = history.Events();
        EXPECT_TRUE(all) << all.error().text();
        if (!all) return found;
        for (const auto& e : *all)
            if (e.Kind == "offsite") found.push_back(e);
        return found;  // newest first
    };
    // Each entry directly under Backups is one backup set.
    auto setsHere = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(backups)) names.insert(e.path().filename().string());
        return names;
    };

    auto out = pass.run(Context::withTimeout(Context::background(), 5min));
    ASSERT_TRUE(out.ok()) << out.status.error().text() << out.err;
    auto first = setsHere();
    ASSERT_EQ(first.size(), 1u);
    const std::string set = *first.begin();
    // On the destination, byte for byte, and verified there.
    EXPECT_EQ(test::digests(copies / set), test::digests(backups / set));
    auto d = offsite::parseDestination("sftp:" + copies.string());
    ASSERT_TRUE(d);
    {
        test::ScopedEnv config("RCLONE_CONFIG", (*remotes)->configPath().c_str());
        auto v = offsite::Verify({}, Context::background(), *d, set);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_TRUE(v->ok) << backup::firstProblem(*v);
    }
    auto records = offsite::loadRecords(store.Dir());
    ASSERT_TRUE(records) << records.error().text();
    offsite::Record rec = offsite::recordFor(*records, set, d->text());
    EXPECT_TRUE(rec.present);
    EXPECT_TRUE(rec.verified);
    EXPECT_EQ(rec.error, "");
    auto events = offsiteEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].OK) << events[0].Message;
    EXPECT_EQ(events[0].Site, "shop");
    EXPECT_EQ(events[0].Message, "Off-site copy of " + set + " verified on " + d->text() + ".");
    // The short wait only confirms that nothing arrives after a fully successful pass.
    EXPECT_FALSE(bus.notification(1, 2s)) << "a successful pass notified";

    // Due again, and the destination now takes nothing.
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    // The messages below show the sftpro remote refusing writes.
    ASSERT_TRUE(offsite::saveSettings(store.Dir(), {.destination = "sftpro:" + locked.string()}));
    ASSERT_TRUE(store.Update([&](config::Config& cfg) -> Result<bool> {
        // Resetting LastRun to the zero time makes the site due again.
        cfg.Sites["shop"].schedule.LastRun = Time{};
        return true;
    }));
    // Set names are stamped to the second.
    std::this_thread::sleep_for(1100ms);
    out = pass.run(Context::withTimeout(Context::background(), 5min));
    ASSERT_TRUE(out.ok()) << out.status.error().text() << out.err;
    auto second = setsHere();
    ASSERT_EQ(second.size(), 2u);
    // Removing the first set leaves only the set made by this pass.
    second.erase(set);
    const std::string refused = *second.begin();
    events = offsiteEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].OK);
    EXPECT_EQ(events[0].Site, "shop");
    EXPECT_NE(events[0].Message.find("Could not copy " + refused + " to sftpro:"), std::string::npos)
        << events[0].Message;
    EXPECT_NE(events[0].Message.find("The destination refused to write"), std::string::npos) << events[0].Message;
    // Index 1, because the first pass sent no notification.
    auto n = bus.notification(1);
    ASSERT_TRUE(n) << "no notification; stderr: " << out.err;
    EXPECT_EQ(n->summary, "Sitewarden \u2014 shop");
    EXPECT_EQ(n->body, events[0].Message);
    // The local sets are whole; nothing was written there.
    for (const auto& name : {set, refused}) {
        auto m = backup::ReadManifest((backups / name).string());
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_TRUE(backup::verifySet((backups / name).string(), *m).ok) << name;
    }
    EXPECT_TRUE(fs::is_empty(locked));
    records = offsite::loadRecords(store.Dir());
    ASSERT_TRUE(records);
    rec = offsite::recordFor(*records, refused, "sftpro:" + locked.string());
    EXPECT_FALSE(rec.present);
    EXPECT_NE(rec.error.find("refused to write"), std::string::npos) << rec.error;
    const std::string secret = (*remotes)->password();
    auto all = history.Events();
    ASSERT_TRUE(all);
    // The rclone password must not appear in any history message.
    for (const auto& e : *all) EXPECT_EQ(e.Message.find(secret), std::string::npos) << e.Message;
}

// sitewarden-serve carries the same routes: the badge sets the launcher
// count, and the agent it switches runs the application beside it.
TEST(DesktopBus, ServeSetsTheLauncherCountAndSwitchesTheAgent) {
    TempDir dir;
    Bus bus(dir);
    ASSERT_EQ(bus.problem, "");
    test::FakePrograms fakes(dir / "fakes");
    fs::create_directories(dir / "home");
    // XDG_CONFIG_HOME is removed, so configuration falls back to HOME/.config, where the service
    // file is read below.
    auto env = test::environWith({{"HOME", (dir / "home").string()},
                                  {"XDG_CONFIG_HOME", std::nullopt},
                                  {"VANTOR_CONFIG", (dir / "store/config.json").string()},
                                  {"VANTOR_BACKUPS", (dir / "backups").string()},
                                  {"DBUS_SESSION_BUS_ADDRESS", bus.address}});
    ChildProcess serve({SW_BINARY_DIR "/sitewarden-serve", "--token", "t0k"}, env, (dir / "serve.err").string());
    auto line = serve.readLine(30s);
    ASSERT_TRUE(line) << test::readText(dir / "serve.err");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:([0-9]+)/)"))) << *line;
    int port = std::stoi(m[1]);
    std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer t0k"}};

    auto badge = test::httpCall(port, {.method = "POST", .target = "/api/badge", .headers = auth,
                                       .body = R"({"count": 7})"});
    ASSERT_TRUE(badge) << badge.error().text();
    EXPECT_EQ(badge->status, 204);
    auto u = bus.update(1);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->count, 7);
    EXPECT_TRUE(u->visible);

    auto on = test::httpCall(port, {.method = "POST", .target = "/api/background", .headers = auth,
                                    .body = R"({"enabled": true})"});
    ASSERT_TRUE(on) << on.error().text();
    ASSERT_EQ(on->status, 200) << on->body;
    EXPECT_EQ(on->header("Cache-Control"), "no-store");
    auto status = decodeAll(on->body);
    ASSERT_TRUE(status);
    // The reported program is compared in canonical form, with links resolved.
    std::string app = fs::canonical(SW_BINARY_DIR "/sitewarden").string();
    EXPECT_EQ(*status, (Json{{"installed", true}, {"loaded", true}, {"program", app}, {"stale", false},
                             {"supported", true}}));
    std::string service =
        test::readText(dir / "home/.config/systemd/user/com.sitewarden.schedule.service");
    // The unit carries the store and backup paths, so the scheduled agent uses the same locations
    // as serve.
    EXPECT_NE(service.find("Environment=\"VANTOR_CONFIG=" + (dir / "store/config.json").string() + "\""),
              std::string::npos)
        << service;
    EXPECT_NE(service.find("Environment=\"VANTOR_BACKUPS=" + (dir / "backups").string() + "\""), std::string::npos);
    EXPECT_NE(service.find("StandardOutput=append:" + (dir / "home/.config/vantor-desktop/agent.log").string()),
              std::string::npos);

    auto put = test::httpCall(port, {.method = "PUT", .target = "/api/background", .headers = auth});
    ASSERT_TRUE(put);
    // Only POST is accepted; PUT gets 405 with an empty body.
    EXPECT_EQ(put->status, 405);
    EXPECT_EQ(put->body, "");
    serve.signal(SIGTERM);
    serve.wait();
}

}  // namespace
}  // namespace sitewarden
