// Database settings read from WordPress, the client option file that carries
// them to mysqldump and mysql, and the programs carried as text for php.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"

namespace sitewarden::runner {

struct DatabaseCredentials {
    std::string Name;
    std::string User;
    std::string Password;
    std::string Host;
    std::string Charset;
};

// Parses the credentials program's JSON and checks the required members.
Result<DatabaseCredentials> parseDatabaseCredentials(std::string_view stdoutText);

struct DBHost {
    std::string host;
    std::string port;    // digits, or empty
    std::string socket;  // or empty
};
// Splits DB_HOST: "[::1]:3306", "localhost:/run/mysqld.sock", "db:3307", "fe80::1".
DBHost parseDBHost(std::string_view host);

// key="value" with backslashes and double quotes escaped; refuses NUL, CR and LF.
Result<std::string> mysqlDefaultsLine(std::string_view key, std::string_view value);
// The "[client]" option file for the MySQL and MariaDB clients.
Result<std::string> mysqlDefaultsContent(const DatabaseCredentials& c);

// A new 0600 file in the temporary folder holding `content`. Call remove()
// when done; the destructor removes it too.
class ProtectedTempFile {
public:
    ProtectedTempFile() = default;
    ProtectedTempFile(ProtectedTempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ProtectedTempFile& operator=(ProtectedTempFile&& o) noexcept;
    ProtectedTempFile(const ProtectedTempFile&) = delete;
    ProtectedTempFile& operator=(const ProtectedTempFile&) = delete;
    ~ProtectedTempFile() { remove(); }

    const std::string& path() const { return path_; }
    void remove();

private:
    friend Result<ProtectedTempFile> writeProtectedTempFile(std::string_view prefix, std::string_view content);
    std::string path_;
};
Result<ProtectedTempFile> writeProtectedTempFile(std::string_view prefix, std::string_view content);

// The shell line that dumps `dbName` on a server, reading the option file from standard input.
std::string remoteDumpCommand(std::string_view dbName);

// The PHP programs, ready for "php -r".
std::string credentialsProgram();
std::string importProgram();

}  // namespace sitewarden::runner
