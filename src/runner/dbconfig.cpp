/*
 * Turns WordPress database settings into MySQL client option files and into program text for the
 * shell and php. parseDatabaseCredentials reads the credentials program's JSON.
 * mysqlDefaultsContent splits the host with parseDBHost and writes each value through
 * mysqlDefaultsLine. writeProtectedTempFile puts such content in a 0600 file owned by a
 * ProtectedTempFile, which unlinks it on remove() or destruction. remoteDumpCommand builds a shell
 * line that writes the same option file on a server from standard input before dumping.
 */
#include "runner/dbconfig.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <re2/re2.h>

#include "core/embedded.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"

namespace sitewarden::runner {

Result<DatabaseCredentials> parseDatabaseCredentials(std::string_view stdoutText) {
    DatabaseCredentials c;
    auto j = decodeAll(trimSpace(stdoutText));
    if (!j) return failWrap("parse database configuration", j.error());
    FieldReader r(*j, "database configuration");
    r.get("name", c.Name).get("user", c.User).get("password", c.Password).get("host", c.Host).get("charset", c.Charset);
    if (!r.ok()) return failWrap("parse database configuration", r.status().error());
    // Password and Charset may be empty; name, user and host must have non-space content.
    if (trimSpace(c.Name).empty()) return fail("DB_NAME is missing from the WordPress configuration");
    if (trimSpace(c.User).empty()) return fail("DB_USER is missing from the WordPress configuration");
    if (trimSpace(c.Host).empty()) return fail("DB_HOST is missing from the WordPress configuration");
    return c;
}

DBHost parseDBHost(std::string_view host) {
    // Bracketed IPv6 first: "[::1]:3306" gives host "::1" and port "3306", and "[::1]" gives an
    // empty port.
    static const RE2 bracketed(R"(^\[([^]]+)\](?::([0-9]+))?$)");
    std::string inner, port;
    if (RE2::FullMatch(host, bracketed, &inner, &port)) return DBHost{inner, port, ""};
    // ":/" marks a socket and the split is at the first colon: "localhost:/run/mysqld.sock" gives
    // host "localhost" and socket "/run/mysqld.sock".
    if (host.find(":/") != std::string_view::npos) {
        size_t colon = host.find(':');
        return DBHost{std::string(host.substr(0, colon)), "", std::string(host.substr(colon + 1))};
    }
    size_t colon = host.find(':');
    // Only a single colon followed by digits is a port: "db:3307" splits, while "db:abc" and
    // "fe80::1" (two colons) stay whole as the host.
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
        std::string_view after = host.substr(colon + 1);
        bool digits = !after.empty();
        for (char ch : after) digits = digits && ch >= '0' && ch <= '9';
        // Only digits: the port line is written unquoted.
        if (digits) return DBHost{std::string(host.substr(0, colon)), std::string(after), ""};
    }
    return DBHost{std::string(host), "", ""};
}

Result<std::string> mysqlDefaultsLine(std::string_view key, std::string_view value) {
    // NUL, CR or LF would end the quoted value or start a new option line, so they are refused.
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return fail("database configuration contains unsafe line characters");
    std::string escaped;
    for (char ch : value) {
        if (ch == '\\') escaped += "\\\\";
        else if (ch == '"') escaped += "\\\"";
        else escaped += ch;
    }
    // For example, the value a"b\c becomes password="a\"b\\c".
    return std::string(key) + "=\"" + escaped + "\"\n";
}

Result<std::string> mysqlDefaultsContent(const DatabaseCredentials& c) {
    DBHost h = parseDBHost(c.Host);
    std::string text = "[client]\n";
    text += TRY(mysqlDefaultsLine("user", c.User));
    text += TRY(mysqlDefaultsLine("password", c.Password));
    text += TRY(mysqlDefaultsLine("host", h.host));
    // Port is written unquoted because parseDBHost only fills it with digits.
    if (!h.port.empty()) text += "port=" + h.port + "\n";
    if (!h.socket.empty()) text += TRY(mysqlDefaultsLine("socket", h.socket));
    if (!c.Charset.empty()) text += TRY(mysqlDefaultsLine("default-character-set", c.Charset));
    return text;
}

// The current file is removed before taking the other one's path, so the replaced file is not left
// behind; self-assignment is a no-op.
ProtectedTempFile& ProtectedTempFile::operator=(ProtectedTempFile&& o) noexcept {
    if (this != &o) {
        remove();
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

// Clearing the path makes a second call, or the destructor after remove(), do nothing.
void ProtectedTempFile::remove() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

Result<ProtectedTempFile> writeProtectedTempFile(std::string_view prefix, std::string_view content) {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used unless it is unset or empty; mkstemp replaces the ten X's.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "XXXXXXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail(pathError("create", tmpl, errno));
    ProtectedTempFile file;
    // From here on, every early return destroys file, and its destructor unlinks the partial file.
    file.path_ = tmpl;  // removed on every failure below
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return fail(pathError("chmod", tmpl, err));
    }
    if (auto st = writeAll(fd, content, tmpl); !st) {
        ::close(fd);
        return fail(st.error());
    }
    // A failed close also fails, and the file is removed.
    if (::close(fd) != 0) return fail(pathError("close", tmpl, errno));
    return file;
}

// The steps are joined with "; ". set -eu stops at the first failing step, the trap removes the
// option file on any exit, and cat fills it from standard input before the dump runs with it. The
// quoted database name follows "--".
std::string remoteDumpCommand(std::string_view dbName) {
    const char* steps[] = {
        "set -eu",
        "dump=$(command -v mysqldump || command -v mariadb-dump) || { echo 'mysqldump or mariadb-dump is not "
        "installed' >&2; exit 1; }",
        "defaults=$(mktemp \"${TMPDIR:-/tmp}/vantor-db.XXXXXX\") || exit 1",
        // The trap comes first so that a failed write leaves no credentials behind.
        "trap 'rm -f \"$defaults\"' EXIT HUP INT TERM",
        "chmod 600 \"$defaults\"",
        "cat >\"$defaults\"",
    };
    std::string line;
    for (const char* s : steps) line += std::string(s) + "; ";
    // These flags take a transaction snapshot instead of locking tables, and rows are streamed
    // without being buffered.
    line += "\"$dump\" --defaults-extra-file=\"$defaults\" --single-transaction --quick --skip-lock-tables -- " +
            shellQuote(dbName);
    return line;
}

static std::string withoutOpeningTag(std::string_view text) {
    // "php -r" takes code without its opening tag.
    if (startsWith(text, "<?php")) text.remove_prefix(5);
    return std::string(text);
}

// The shared WordPress loader followed by the program.
static std::string phpForCommandLine(std::string_view name) {
    // A missing embedded program contributes an empty string instead of failing.
    return withoutOpeningTag(embedded::find("wpload.php").value_or("")) +
           withoutOpeningTag(embedded::find(name).value_or(""));
}

std::string credentialsProgram() { return phpForCommandLine("dbcreds.php"); }
std::string importProgram() { return phpForCommandLine("dbimport.php"); }

}  // namespace sitewarden::runner
