/*
 * Runs a private MariaDB server for tests and queries it through the mariadb client. start()
 * initialises a data folder, on /dev/shm when it is writable, and writes root.cnf for root logins
 * over the socket. launch() then runs mariadbd on a free loopback port and waits until a root
 * query succeeds. Every query goes through runClient, which writes the option text to a temporary
 * file and pipes SQL into the client; parseBatch turns the output into rows. The quoting helpers
 * build SQL literals, identifiers and option-file values.
 */
#include "support/mariadb.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::test {

namespace {

using Clock = std::chrono::steady_clock;

// lookPath searches PATH, and the fixed path is used when nothing is found.
std::string program(const std::string& name, const std::string& fallback) {
    auto found = lookPath(name);
    return found ? *found : fallback;
}

// A port that was free a moment ago; the caller retries if it is taken.
Result<int> freePort() {
    // Binding to port 0 lets the kernel pick a port. Closing the socket frees it again, so another
    // process may take it before mariadbd binds, which launch() retries.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return fail("socket: " + errnoText(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        int e = errno;
        ::close(fd);
        return fail("bind 127.0.0.1:0: " + errnoText(e));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool socketAccepts(const std::string& path) {
    sockaddr_un addr{};
    // sun_path must hold the path and a terminating NUL, which the zeroed struct supplies. Longer
    // paths count as not accepting.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Keeps only the last max bytes, prefixed with an ellipsis, since start-up errors appear at the
// end of a log.
std::string tail(const std::string& text, size_t max = 2000) {
    return text.size() <= max ? text : "…" + text.substr(text.size() - max);
}

// The client's stderr is preferred, and the status text is used when stderr is blank.
Error clientError(const Outcome& o) {
    std::string detail = trimSpace(o.err);
    return Error::withCause("mariadb: " + (detail.empty() ? o.status.error().text() : detail),
                            o.status.error());
}

}  // namespace

// Backslash, single quote and NUL get backslash escapes, so it's becomes 'it\'s'. Every other
// byte, newlines included, is copied raw.
std::string sqlString(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\0': out += "\\0"; break;
            default: out += c;
        }
    }
    return out + "'";
}

// Backticks are doubled: a`b becomes `a``b`.
std::string sqlIdentifier(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}

// Backslash, double quote, newline, tab and carriage return are escaped inside double quotes.
std::string optionFileValue(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// The password holds a double quote, backslash, single quote, space and '#', so each quoting
// helper is exercised. The random suffix falls back to the process id when randomHex fails.
std::string awkwardPassword() {
    auto hex = randomHex(6);
    return std::string("pa\"ss\\wo'rd #") + (hex ? *hex : std::to_string(::getpid()));
}

Result<std::unique_ptr<MariaDB>> MariaDB::start(const ContextPtr& ctx) {
    auto started = Clock::now();
    std::unique_ptr<MariaDB> db(new MariaDB());
    // The data folder defaults to one under folder(). A /dev/shm folder replaces it when mkdtemp
    // succeeds, and ownDataFolder_ then tells the destructor to remove it.
    db->dataDir_ = db->folder() + "/data";
    if (isDirectory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
        std::string tmpl = "/dev/shm/sw-mariadb-XXXXXX";
        if (::mkdtemp(tmpl.data())) {
            db->dataDir_ = tmpl + "/data";
            db->ownDataFolder_ = true;
        }
    }
    const std::string data = db->dataDir();

    auto init = Command{
        .args = {program("mariadb-install-db", "/usr/bin/mariadb-install-db"), "--no-defaults",
                 "--datadir=" + data, "--auth-root-authentication-method=normal", "--skip-test-db",
                 "--skip-name-resolve", "--innodb-log-file-size=8M", "--innodb-buffer-pool-size=32M"},
        .mergeStderr = true,
    };
    // mariadb-install-db and mariadbd refuse to run as root unless given --user=root.
    if (::geteuid() == 0) init.args.push_back("--user=root");
    auto initRun = init.combinedOutput(ctx);
    if (!initRun.ok())
        return fail(Error::withCause("mariadb-install-db: " + tail(initRun.out), initRun.status.error()));

    // Root logs in over the Unix socket, with the socket path written as a quoted option value.
    TRY(writeFileAtomic(db->folder() + "/root.cnf",
                        "[client]\nuser=root\nprotocol=socket\nsocket=" + optionFileValue(db->socket()) + "\n"));
    TRY(db->launch(ctx));
    // startup_ covers both initialisation and the launch.
    db->startup_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return db;
}

// Makes up to five attempts, each on a newly chosen port. It retries only when the error log shows
// the port was taken; any other start-up exit ends the loop at once.
Status MariaDB::launch(const ContextPtr& ctx) {
    const std::string log = folder() + "/error.log";
    Error last("mariadbd: no attempt made");
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = TRY(freePort());
        ::unlink(log.c_str());

        Command server{.args = {}};
        // If this process dies without stopping the server, the server ends too.
        if (auto setpriv = lookPath("setpriv"))
            server.args = {*setpriv, "--pdeathsig", "TERM", "--"};
        server.args.insert(server.args.end(), {
            program("mariadbd", "/usr/sbin/mariadbd"), "--no-defaults", "--datadir=" + dataDir(),
            "--socket=" + socket(), "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
            "--tmpdir=" + folder(), "--pid-file=" + folder() + "/mariadbd.pid", "--log-error=" + log,
            "--skip-name-resolve",
            "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci",
            "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=8M",
            // Throw-away data: durability only costs time.
            "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0", "--skip-log-bin",
        });
        if (::geteuid() == 0) server.args.push_back("--user=root");
        // Each attempt gets a fresh atomic. The run thread stores the pid through onStart, and
        // stop() reads it from there.
        pid_ = std::make_shared<std::atomic<int>>(-1);
        server.onStart = [pid = pid_](int p) { pid->store(p); };
        // The server has its own cancellable context, separate from ctx, so stop() can end it on
        // its own.
        serverCtx_ = Context::withCancel(nullptr);
        // server_ becomes ready when mariadbd exits.
        server_ = std::async(std::launch::async, [server, c = serverCtx_] { return server.run(c); });

        auto deadline = Clock::now() + std::chrono::seconds(60);
        bool exited = false;
        std::string lastClientError = "the socket never accepted a connection";
        // Every 20 ms the loop checks the caller's context and whether the server exited. Once the
        // socket accepts a connection it tries SELECT 1 as root, and success ends launch().
        while (Clock::now() < deadline) {
            if (ctx) TRY(ctx->check());
            if (server_.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
                exited = true;
                break;
            }
            if (!socketAccepts(socket())) continue;
            auto ping = rootExec("SELECT 1", ctx);
            if (ping) return {};
            lastClientError = ping.error().text();
        }
        // If the server was still running at the deadline, it is stopped and the last client error
        // is reported with the log tail.
        if (!exited) {
            stop();
            return fail("mariadbd: not ready within 60s (" + lastClientError + "); log:\n" + tail(errorLog()));
        }
        auto outcome = server_.get();
        std::string text = errorLog();
        last = Error::withCause("mariadbd exited at start-up (" +
                                    (outcome.ok() ? std::string("exit status 0") : outcome.status.error().text()) +
                                    "); log:\n" + tail(text),
                                outcome.ok() ? Error("exit status 0") : outcome.status.error());
        // Only these two log phrases count as a port clash worth retrying.
        bool portTaken = text.find("Address already in use") != std::string::npos ||
                         text.find("Bind on TCP/IP port") != std::string::npos;
        if (!portTaken) break;
    }
    // Reached after a non-port failure or five port clashes; last holds the most recent one.
    return fail(std::move(last));
}

MariaDB::~MariaDB() {
    stop();
    if (ownDataFolder_) {
        std::error_code ec;
        // dataDir_ is ".../sw-mariadb-XXXXXX/data", so its parent folder, the one mkdtemp made, is
        // removed.
        std::filesystem::remove_all(dirName(dataDir_), ec);
    }
}

// Sends SIGTERM, waits up to 30 s, then cancels the server context; get() waits for the run
// thread. A second call returns at once because get() leaves the future invalid.
void MariaDB::stop() {
    if (!server_.valid()) return;
    if (server_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        int pid = pid_ ? pid_->load() : -1;
        if (pid > 0) ::kill(pid, SIGTERM);
        if (server_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) serverCtx_->cancel();
    }
    server_.get();
}

std::string MariaDB::socket() const { return folder() + "/mysql.sock"; }

std::string MariaDB::errorLog() const {
    auto text = readFile(folder() + "/error.log");
    return text ? *text : "";
}

Result<std::string> MariaDB::runClient(const std::string& options, const std::string& sql,
                                       const ContextPtr& ctx) const {
    std::string path = folder() + "/client-XXXXXX.cnf";
    // The suffix length 4 keeps ".cnf" out of the random part. The file may hold a password, and
    // it is unlinked after the run whatever its outcome.
    int fd = ::mkstemps(path.data(), 4);  // mode 0600
    if (fd < 0) return fail(pathError("create", path, errno));
    bool written = ::write(fd, options.data(), options.size()) == static_cast<ssize_t>(options.size());
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        return fail("write " + path + ": short write");
    }
    Command client{
        .args = {program("mariadb", "/usr/bin/mariadb"), "--defaults-file=" + path, "--batch",
                 "--skip-column-names"},
        .stdinFrom = Input::text(sql),
        .stdoutTo = Output::captured(),
        .stderrTo = Output::captured(),
    };
    auto o = client.run(ctx);
    ::unlink(path.c_str());
    if (!o.ok()) return fail(clientError(o));
    return o.out;
}

Result<std::string> MariaDB::rootExec(const std::string& sql, const ContextPtr& ctx) const {
    auto options = readFile(folder() + "/root.cnf");
    if (!options) return fail(options.error());
    return runClient(*options, sql, ctx);
}

namespace {

// Splits rows at newlines and columns at tabs, and decodes \n, \t and \0, while any other escaped
// character stands for itself. One final newline is dropped. For example "a\tb\nc\\td\n" gives
// {"a","b"} and {"c<tab>d"}. Empty output gives no rows.
Rows parseBatch(const std::string& out) {
    Rows rows;
    if (out.empty()) return rows;
    std::string_view text(out);
    if (text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string> row(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            rows.push_back(std::move(row));
            row.assign(1, "");
        } else if (c == '\t') {
            row.emplace_back();
        } else if (c == '\\' && i + 1 < text.size()) {
            char n = text[++i];
            row.back() += n == 'n' ? '\n' : n == 't' ? '\t' : n == '0' ? '\0' : n;
        } else {
            row.back() += c;
        }
    }
    // Every row has at least one column, which tableNames relies on with at(0).
    rows.push_back(std::move(row));
    return rows;
}

}  // namespace

Result<Rows> MariaDB::query(const std::string& sql, const ContextPtr& ctx) const {
    return parseBatch(TRY(rootExec(sql, ctx)));
}

Status MariaDB::createDatabase(const std::string& name, const std::string& user, const std::string& password,
                               const ContextPtr& ctx) const {
    std::string sql = "CREATE DATABASE " + sqlIdentifier(name) +
                      " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n";
    // The same user is created for each of the three host names a client may connect as, each with
    // full rights on the database.
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        std::string account = sqlString(user) + "@" + sqlString(host);
        sql += "CREATE USER " + account + " IDENTIFIED BY " + sqlString(password) + ";\n";
        sql += "GRANT ALL PRIVILEGES ON " + sqlIdentifier(name) + ".* TO " + account + ";\n";
    }
    auto r = rootExec(sql, ctx);
    if (!r) return failWrap("create database " + name, r.error());
    return {};
}

std::string MariaDB::clientOptions(const std::string& user, const std::string& password,
                                   const std::string& database) const {
    // Unlike root, which uses the socket, these logins use TCP to host() and port_. The database
    // line appears only when one is named.
    std::string text = "[client]\nprotocol=tcp\nhost=" + host() + "\nport=" + std::to_string(port_) +
                       "\nuser=" + optionFileValue(user) + "\npassword=" + optionFileValue(password) + "\n";
    if (!database.empty()) text += "database=" + optionFileValue(database) + "\n";
    return text;
}

Result<Rows> MariaDB::queryAs(const std::string& user, const std::string& password, const std::string& database,
                              const std::string& sql, const ContextPtr& ctx) const {
    return parseBatch(TRY(runClient(clientOptions(user, password, database), sql, ctx)));
}

Result<std::vector<std::string>> MariaDB::tableNames(const std::string& database) const {
    Rows rows = TRY(query("SELECT table_name FROM information_schema.tables WHERE table_schema = " +
                          sqlString(database) + " ORDER BY table_name"));
    std::vector<std::string> names;
    for (auto& r : rows) names.push_back(r.at(0));
    return names;
}

}  // namespace sitewarden::test
