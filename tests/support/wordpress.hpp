// A real WordPress site for integration tests: Debian's WordPress files in a
// folder of the test's own, its own wp-config.php, installed into a database
// on a private MariaDB server with php alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "support/mariadb.hpp"

namespace sitewarden::test {

// The unpacked WordPress folder of Debian's package (scripts/wordpress-files.sh,
// run once per process; it only downloads when the cache is empty).
Result<std::string> wordpressFiles(const ContextPtr& ctx = nullptr);

// Copies Debian's WordPress folder to `dest` as a self-contained site:
// relative symlinks into the other unpacked packages (getID3, underscore,
// cropper) become copies of their targets; absolute ones (/etc/wordpress
// htaccess, the system's CA bundle) and Debian's wp-config.php, which reads
// /etc/wordpress/config-<host>.php, are left out.
Status copyWordPressFiles(const std::string& source, const std::string& dest);

// A PHP single-quoted string literal.
std::string phpString(std::string_view text);

struct WordPressOptions {
    std::string tablePrefix = "wp_";
    std::string url = "http://example.test";
    std::string title = "Test Site";
    // Empty: a fresh random name, user and an awkwardPassword().
    std::string dbName{};
    std::string dbUser{};
    std::string dbPassword{};
};

// One installed site. Its database reaches the server as
// DB_HOST "127.0.0.1:<port>", so php finds it from a local shell and from a
// login over ssh on the same machine alike. The admin account is
// "admin" / "password".
class WordPressSite {
public:
    // Creates the database and its account, copies the files to `root` (which
    // must not exist yet), writes wp-config.php and installs WordPress.
    static Result<std::unique_ptr<WordPressSite>> create(const MariaDB& db, const std::string& root,
                                                         WordPressOptions options = {},
                                                         const ContextPtr& ctx = nullptr);

    const std::string& root() const { return root_; }
    const std::string& tablePrefix() const { return options_.tablePrefix; }
    const std::string& url() const { return options_.url; }
    const std::string& dbName() const { return options_.dbName; }
    const std::string& dbUser() const { return options_.dbUser; }
    const std::string& dbPassword() const { return options_.dbPassword; }
    const std::string& dbHost() const { return dbHost_; }
    const MariaDB& database() const { return db_; }

    // Runs PHP statements (no opening tag) after wp-load.php, as a request to
    // the site's URL would; gives standard output. A non-zero exit is an
    // error carrying standard error.
    Result<std::string> php(const std::string& code, const ContextPtr& ctx = nullptr) const;
    // Publishes a post by the admin; gives its ID.
    Result<long> addPost(const std::string& title, const std::string& content,
                         const ContextPtr& ctx = nullptr) const;
    // Writes wp-content/plugins/<name>/<name>.php with a plugin header and
    // `body` (PHP code, no opening tag). `name`: letters, digits, '-' and '_'.
    Status addPlugin(const std::string& name, const std::string& body = "") const;
    Status activatePlugin(const std::string& name, const ContextPtr& ctx = nullptr) const;

private:
    WordPressSite(const MariaDB& db, std::string root, WordPressOptions options);
    std::string prelude() const;

    const MariaDB& db_;
    std::string root_;
    WordPressOptions options_;
    std::string dbHost_;
};

// The wp-config.php this fixture writes.
std::string wordpressConfig(const WordPressOptions& options, const std::string& dbHost);

}  // namespace sitewarden::test
