// A private MariaDB server for integration tests: its own data folder, socket
// and loopback port, real accounts with real passwords, stopped at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::test {

// 'text' for SQL, with backslash escapes (the server's default SQL mode).
std::string sqlString(std::string_view text);
// `name` for SQL.
std::string sqlIdentifier(std::string_view name);
// A value for a MariaDB option file: double-quoted with backslash escapes.
std::string optionFileValue(std::string_view value);

// A password with the characters that need quoting in option files, SQL and
// PHP (double and single quote, backslash, space, #), plus a random part so a
// test can search for it.
std::string awkwardPassword();

using Rows = std::vector<std::vector<std::string>>;

// One running server. Clients are always given an option file (mode 0600)
// with --defaults-file, so no password reaches a command line and neither
// /etc/mysql nor ~/.my.cnf is read. SQL goes to the client's standard input.
//
// The const members may be called from several threads at once.
class MariaDB {
public:
    // Initialises a data folder in a new temporary folder and starts the
    // server on 127.0.0.1 with a free port (retrying when the port is taken).
    static Result<std::unique_ptr<MariaDB>> start(const ContextPtr& ctx = nullptr);
    // Stops the server (SIGTERM, then SIGKILL if it hangs) and removes its folders.
    ~MariaDB();
    MariaDB(const MariaDB&) = delete;
    MariaDB& operator=(const MariaDB&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    std::string socket() const;
    std::string folder() const { return dir_.str(); }
    // On /dev/shm when it is there: the data is thrown away, and on a busy
    // disk the server's many fsyncs make initialisation ten times slower.
    std::string dataDir() const { return dataDir_; }
    // The server's error log so far, for failure messages.
    std::string errorLog() const;
    // Initialisation plus start-up until the first query was answered.
    std::chrono::milliseconds startupTime() const { return startup_; }

    // Runs `sql` as root over the socket; gives the client's standard output
    // (batch mode, no column names).
    Result<std::string> rootExec(const std::string& sql, const ContextPtr& ctx = nullptr) const;
    // Runs `sql` as root; one row per line, fields unescaped. NULL reads "NULL".
    Result<Rows> query(const std::string& sql, const ContextPtr& ctx = nullptr) const;
    // The tables of `database`, sorted by name.
    Result<std::vector<std::string>> tableNames(const std::string& database) const;
    // A utf8mb4 database and an account with all rights on it, reachable over
    // TCP (127.0.0.1, ::1) and the socket (localhost).
    Status createDatabase(const std::string& name, const std::string& user, const std::string& password,
                          const ContextPtr& ctx = nullptr) const;

    // The text of a [client] option file that reaches this server over TCP.
    std::string clientOptions(const std::string& user, const std::string& password,
                              const std::string& database = "") const;
    // Runs `sql` as `user` over TCP through such an option file.
    Result<Rows> queryAs(const std::string& user, const std::string& password, const std::string& database,
                         const std::string& sql, const ContextPtr& ctx = nullptr) const;

private:
    MariaDB() = default;
    Status launch(const ContextPtr& ctx);
    Result<std::string> runClient(const std::string& options, const std::string& sql,
                                  const ContextPtr& ctx) const;
    void stop();

    TempDir dir_;
    std::string dataDir_;
    bool ownDataFolder_ = false;  // dataDir_ lies outside dir_
    int port_ = 0;
    std::chrono::milliseconds startup_{0};
    ContextPtr serverCtx_;                 // cancelling it kills the server
    std::shared_ptr<std::atomic<int>> pid_;
    std::future<Outcome> server_;          // ready once the server has exited
};

}  // namespace sitewarden::test
