/*
 * Builds a WordPress site for tests and drives it only through the php command-line program.
 * wordpressFiles finds Debian's unpacked files once per process, copyWordPressFiles copies them to
 * the site root, and wordpressConfig writes wp-config.php. WordPressSite::create chains these with
 * a database account and an installer script. Every later call (php, addPost, activatePlugin)
 * pipes a script into php run in the site root. prelude() fakes a web request for the site's host
 * so that wp-load.php behaves as it would under a server. The site keeps a reference to the
 * MariaDB, which must outlive it.
 */
#include "support/wordpress.hpp"

#include <cctype>
#include <filesystem>
#include <mutex>

#include "core/command.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace fs = std::filesystem;

namespace sitewarden::test {

namespace {

std::string phpProgram() {
    // Falls back to /usr/bin/php when lookPath finds no php on PATH.
    auto found = lookPath("php");
    return found ? *found : "/usr/bin/php";
}

Error fsError(const std::string& op, const fs::path& path, const std::error_code& ec) {
    return Error(op + " " + path.string() + ": " + ec.message());
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto rel = path.lexically_relative(folder);
    // The check is purely lexical. lexically_relative is empty when the two paths cannot be
    // related and starts with ".." when path leaves folder. The folder itself gives ".", which
    // counts as inside.
    return !rel.empty() && *rel.begin() != "..";
}

struct UrlParts {
    bool https = false;
    std::string host;  // with its port, as in a Host header
};

UrlParts splitUrl(const std::string& url) {
    UrlParts parts;
    std::string rest = url;
    if (auto p = rest.find("://"); p != std::string::npos) {
        parts.https = toLower(rest.substr(0, p)) == "https";
        rest = rest.substr(p + 3);
    }
    parts.host = rest.substr(0, rest.find('/'));
    return parts;
}

Error phpError(const Outcome& o) {
    std::string detail = trimSpace(o.err);
    // Standard error is preferred as the detail; standard output is used only when stderr is
    // blank.
    if (detail.empty()) detail = trimSpace(o.out);
    return Error::withCause("php: " + o.status.error().text() + (detail.empty() ? "" : ": " + detail),
                            o.status.error());
}

Result<std::string> runPhp(const std::string& root, const std::string& script, const ContextPtr& ctx) {
    // display_errors=stderr keeps notices out of the standard output that callers parse as IDs.
    // The script arrives on standard input, so no script file is written.
    Command php{
        .args = {phpProgram(), "-d", "display_errors=stderr", "-d", "log_errors=0"},
        .dir = root,
        .stdinFrom = Input::text(script),
        .stdoutTo = Output::captured(),
        .stderrTo = Output::captured(),
    };
    auto o = php.run(ctx);
    if (!o.ok()) return fail(phpError(o));
    return o.out;
}

// The name becomes both a folder and a file name under wp-content/plugins, so slashes, dots and
// spaces are refused. isalnum gets an unsigned char because a negative char value is undefined for
// it.
bool validPluginName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

Result<std::string> wordpressFiles(const ContextPtr& ctx) {
    // The cache check and the script run share one mutex, so concurrent first callers run the
    // script once. A failure caches nothing, and the next call tries again.
    static std::mutex mu;
    static std::string cached;
    std::lock_guard lock(mu);
    if (!cached.empty()) return cached;
    Command script{
        .args = {"bash", SW_SOURCE_DIR "/scripts/wordpress-files.sh"},
        .stdoutTo = Output::captured(),
        .stderrTo = Output::captured(),
    };
    auto o = script.run(ctx);
    if (!o.ok())
        return fail(Error::withCause("scripts/wordpress-files.sh: " + o.status.error().text() + ": " +
                                         trimSpace(o.err),
                                     o.status.error()));
    // Only the last non-blank line counts as the path, so the script may print progress before it.
    auto lines = split(trimSpace(o.out), '\n');
    std::string path = lines.empty() ? "" : trimSpace(lines.back());
    if (!fileExists(path + "/wp-load.php"))
        return fail("scripts/wordpress-files.sh gave " + quote(path) + ", which holds no wp-load.php");
    cached = path;
    return cached;
}

Status copyWordPressFiles(const std::string& source, const std::string& dest) {
    std::error_code ec;
    // canonical resolves links, so the three parent_path steps below climb the real folder.
    const fs::path src = fs::canonical(source, ec);
    if (ec) return fail(fsError("resolve", source, ec));
    // usr/share/wordpress inside the folder all the packages were unpacked into.
    const fs::path unpacked = src.parent_path().parent_path().parent_path();
    const fs::path out(dest);
    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail(fsError("create", out.parent_path(), ec));
    // create_directory returns false with no error when the folder already exists. That case is
    // reported as file_exists, so dest must be new.
    if (!fs::create_directory(out, ec)) return fail(fsError("create", out, ec ? ec : std::make_error_code(std::errc::file_exists)));

    for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(src);
        const fs::path to = out / rel;
        // Debian's own wp-config.php is skipped; create() writes its own afterwards.
        if (rel == "wp-config.php") continue;
        // The iterator does not descend into linked folders by default, so each link is handled
        // here as one entry.
        if (it->is_symlink(ec)) {
            const fs::path target = fs::read_symlink(it->path(), ec);
            if (ec) return fail(fsError("read link", it->path(), ec));
            if (target.is_absolute()) continue;
            const fs::path resolved = fs::canonical(it->path().parent_path() / target, ec);
            // Dangling links and links resolving outside the unpacked packages are dropped. ec is
            // cleared because the loop condition and the final check would otherwise take it for a
            // failed walk.
            if (ec || !inside(resolved, unpacked)) {
                ec.clear();
                continue;
            }
            // The link's target is copied in its place, recursively when it is a folder.
            fs::copy(resolved, to, fs::copy_options::recursive, ec);
            if (ec) return fail(fsError("copy", resolved, ec));
        } else if (it->is_directory(ec)) {
            fs::create_directory(to, ec);
            if (ec) return fail(fsError("create", to, ec));
        } else {
            fs::copy_file(it->path(), to, ec);
            if (ec) return fail(fsError("copy", it->path(), ec));
        }
    }
    // A failed increment ends the loop with ec set. The walk is then reported instead of a partial
    // copy passing.
    if (ec) return fail(fsError("walk", src, ec));
    return {};
}

// Inside PHP single quotes only backslash and quote are special, so escaping those two gives an
// exact literal: it's becomes 'it\'s'.
std::string phpString(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string wordpressConfig(const WordPressOptions& options, const std::string& dbHost) {
    auto define = [](const std::string& name, const std::string& literal) {
        return "define( " + phpString(name) + ", " + literal + " );\n";
    };
    std::string text = "<?php\n";
    text += define("DB_NAME", phpString(options.dbName));
    text += define("DB_USER", phpString(options.dbUser));
    text += define("DB_PASSWORD", phpString(options.dbPassword));
    text += define("DB_HOST", phpString(dbHost));
    text += define("DB_CHARSET", phpString("utf8mb4"));
    text += define("DB_COLLATE", phpString(""));
    text += "\n";
    for (const char* key : {"AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY", "AUTH_SALT",
                            "SECURE_AUTH_SALT", "LOGGED_IN_SALT", "NONCE_SALT"}) {
        // Each key and salt gets a fresh randomHex(32). If randomness fails, the key's own name is
        // used, so the config stays valid PHP.
        auto salt = randomHex(32);
        text += define(key, phpString(salt ? *salt : std::string(key)));
    }
    text += "\n$table_prefix = " + phpString(options.tablePrefix) + ";\n\n";
    text += define("WP_DEBUG", "false");
    // Tests have no network and must not wait for it.
    text += define("DISABLE_WP_CRON", "true");
    text += define("WP_HTTP_BLOCK_EXTERNAL", "true");
    text += define("AUTOMATIC_UPDATER_DISABLED", "true");
    // ABSPATH is the folder holding wp-config.php, so the copied site works wherever root is.
    text += "\nif ( ! defined( 'ABSPATH' ) ) {\n\tdefine( 'ABSPATH', __DIR__ . '/' );\n}\n\n";
    text += "require_once ABSPATH . 'wp-settings.php';\n";
    return text;
}

WordPressSite::WordPressSite(const MariaDB& db, std::string root, WordPressOptions options)
    : db_(db), root_(std::move(root)), options_(std::move(options)),
      dbHost_(db.host() + ":" + std::to_string(db.port())) {}

Result<std::unique_ptr<WordPressSite>> WordPressSite::create(const MariaDB& db, const std::string& root,
                                                             WordPressOptions options, const ContextPtr& ctx) {
    while (options.url.size() > 1 && options.url.back() == '/') options.url.pop_back();
    if (options.dbName.empty()) options.dbName = "wp_" + TRY(randomHex(4));
    if (options.dbUser.empty()) options.dbUser = "u_" + TRY(randomHex(4));
    if (options.dbPassword.empty()) options.dbPassword = awkwardPassword();
    // The constructor derives dbHost_ from db, so wp-config.php below is written with "host:port".
    std::unique_ptr<WordPressSite> site(new WordPressSite(db, root, std::move(options)));
    const auto& o = site->options_;

    TRY(db.createDatabase(o.dbName, o.dbUser, o.dbPassword, ctx));
    const std::string files = TRY(wordpressFiles(ctx));
    TRY_WRAP("copy WordPress files", copyWordPressFiles(files, root));
    TRY(writeFileAtomic(root + "/wp-config.php", wordpressConfig(o, site->dbHost_), 0644));

    // WP_SITEURL makes the installer store the chosen URL as siteurl and home;
    // the notification would try to send mail.
    std::string script = "<?php\ndefine( 'WP_INSTALLING', true );\ndefine( 'WP_SITEURL', " + phpString(o.url) +
                         " );\n" + site->prelude() +
                         "function wp_new_blog_notification() {}\n"
                         "require_once ABSPATH . 'wp-admin/includes/upgrade.php';\n"
                         "$r = wp_install( " + phpString(o.title) +
                         ", 'admin', 'admin@example.test', true, '', 'password' );\n"
                         "echo $r['user_id'];\n";
    auto out = runPhp(root, script, ctx);
    if (!out) return failWrap("install WordPress", out.error());
    // wp_install returns the new admin's user ID, which is 1 on a fresh database. Any other
    // output, including stray notices, counts as failure.
    if (trimSpace(*out) != "1") return fail("install WordPress: unexpected output " + quote(*out));
    return site;
}

std::string WordPressSite::prelude() const {
    auto url = splitUrl(options_.url);
    std::string text = "$_SERVER['HTTP_HOST'] = $_SERVER['SERVER_NAME'] = " + phpString(url.host) + ";\n"
                       "$_SERVER['REQUEST_URI'] = '/';\n$_SERVER['REQUEST_METHOD'] = 'GET';\n"
                       "$_SERVER['SERVER_PROTOCOL'] = 'HTTP/1.1';\n";
    // With HTTPS set, WordPress treats the fake request as secure, matching an https site URL.
    if (url.https) text += "$_SERVER['HTTPS'] = 'on';\n";
    // wp-load.php is loaded by absolute path, so the script does not rely on php's working folder.
    return text + "require_once " + phpString(root_ + "/wp-load.php") + ";\n";
}

Result<std::string> WordPressSite::php(const std::string& code, const ContextPtr& ctx) const {
    return runPhp(root_, "<?php\n" + prelude() + code + "\n", ctx);
}

Result<long> WordPressSite::addPost(const std::string& title, const std::string& content,
                                    const ContextPtr& ctx) const {
    // As the admin, whose posts keep their HTML; wp_insert_post() unslashes
    // its input, so backslashes must be doubled first.
    auto out = TRY(php("wp_set_current_user( 1 );\n"
                       "$id = wp_insert_post( wp_slash( array( 'post_title' => " + phpString(title) +
                           ", 'post_content' => " + phpString(content) +
                           ", 'post_status' => 'publish', 'post_author' => 1 ) ), true );\n"
                           "if ( is_wp_error( $id ) ) { fwrite( STDERR, $id->get_error_message() ); exit( 1 ); }\n"
                           "echo $id;",
                       ctx));
    try {
        size_t used = 0;
        // stol skips leading spaces and stops at the first non-digit. used must cover the whole
        // trimmed output, so "12 x" is refused. A thrown parse error falls through to the same
        // failure.
        long id = std::stol(trimSpace(out), &used);
        if (used == trimSpace(out).size() && id > 0) return id;
    } catch (const std::exception&) {
    }
    return fail("add post: unexpected output " + quote(out));
}

Status WordPressSite::addPlugin(const std::string& name, const std::string& body) const {
    if (!validPluginName(name)) return fail("add plugin: invalid name " + quote(name));
    std::string folder = root_ + "/wp-content/plugins/" + name;
    TRY(mkdirAll(folder, 0755));
    // The Plugin Name header is what makes WordPress list the file as a plugin.
    return writeFileAtomic(folder + "/" + name + ".php",
                           "<?php\n/*\n * Plugin Name: " + name + "\n * Version: 1.0\n */\n\n" + body + "\n",
                           0644);
}

Status WordPressSite::activatePlugin(const std::string& name, const ContextPtr& ctx) const {
    // activate_plugin takes the path relative to the plugins folder, name/name.php, where
    // addPlugin writes it.
    auto out = php("require_once ABSPATH . 'wp-admin/includes/plugin.php';\n"
                   "$r = activate_plugin( " + phpString(name + "/" + name + ".php") + " );\n"
                   "if ( is_wp_error( $r ) ) { fwrite( STDERR, $r->get_error_message() ); exit( 1 ); }\n",
                   ctx);
    // php's output is discarded; only success matters.
    if (!out) return failWrap("activate plugin " + name, out.error());
    return {};
}

}  // namespace sitewarden::test
