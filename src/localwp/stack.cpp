/*
 * Builds and runs a Docker Compose stack for a local WordPress site. Start trims and checks the
 * options, picks a free loopback port when none is given, fills defaults, confirms the Docker
 * daemon answers, creates "html" and "db", writes "docker-compose.yml", runs `up -d` and, with
 * Install, installs WordPress through the wpcli service, retrying until a deadline. Every Compose
 * call goes through composeCommand, which prefers the docker compose plugin and falls back to
 * docker-compose. The admin password reaches WP-CLI on standard input, and Redactor hides it in
 * the install output. stackFolder and Remove find and take down a stack later from a registered
 * site.
 */
#include "localwp/stack.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "runner/transport.hpp"
#include "sshnoise/sshnoise.hpp"

namespace sitewarden::localwp {

namespace {

using namespace std::chrono_literals;

constexpr const char* kNotLocalStack = "site does not look like a vantor local Docker site";
constexpr auto kInstallDeadline = 120s;
constexpr auto kInstallRetryWait = 5s;

// Runs `cmd` with the caller's writers; the error text it printed is kept
// for the failure.
Status runWithWriters(Command cmd, const runner::Writer& out, const runner::Writer& err, const ContextPtr& ctx,
                      std::string* errors) {
    // Without a writer, standard output is dropped.
    cmd.stdoutTo = out ? Output::to([&](std::string_view s) { out(s); }) : Output::discard();
    // The lambdas capture by reference; they stay valid because cmd.run finishes before this
    // function returns.
    cmd.stderrTo = Output::to([&](std::string_view s) {
        if (errors) errors->append(s);
        if (err) err(s);
    });
    Outcome res = cmd.run(ctx);
    if (!res.ok()) return fail(std::move(res.status).error());
    return {};
}

bool runsCleanly(const ContextPtr& ctx, Command cmd) {
    cmd.stdoutTo = Output::discard();
    cmd.stderrTo = Output::discard();
    // Only the exit status matters; all output is discarded.
    return cmd.run(ctx).ok();
}

}  // namespace

Result<std::string> DefaultBaseDir() {
    std::string home = TRY(homeDir());
    return joinPath(joinPath(home, "vantor"), "local");
}

Result<std::string> DefaultDir(const std::string& name) { return joinPath(TRY(DefaultBaseDir()), name); }

bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

Result<int> DefaultPort() {
    for (int port = kFirstPort; port <= kLastPort; ++port)
        if (portFree(port)) return port;
    return fail("no free local port found between 8881 and 8999");
}

Result<std::string> randomPassword() {
    // 18 bytes encode to exactly 24 base64 characters with no padding; swapping '+' and '/' makes
    // them URL-safe.
    std::string bytes = TRY_WRAP("generate password", randomBytes(18));
    std::string text = base64Encode(bytes);
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    // The suffix adds an uppercase letter, a digit and a symbol.
    return text + "A1!";
}

Result<Options> withDefaults(Options o) {
    if (o.WPImage.empty()) o.WPImage = "wordpress:latest";
    if (o.DBImage.empty()) o.DBImage = "mariadb:11";
    if (o.Title.empty()) o.Title = o.Name;
    if (o.AdminUser.empty()) o.AdminUser = "admin";
    if (o.AdminEmail.empty()) o.AdminEmail = "admin@example.test";
    // The only step of withDefaults that can fail, and it runs only when no password was given.
    if (o.AdminPassword.empty()) o.AdminPassword = TRY(randomPassword());
    return o;
}

// Example: a"b becomes "a\"b", a tab becomes \t and byte 0x01 becomes \x01, all inside double
// quotes.
std::string yamlQuote(std::string_view text) {
    std::string q = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"') {
            q += '\\';
            q += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            q += "\\n", ++i;
        } else if (c == '\t') {
            q += "\\t", ++i;
        } else if (c == '\r') {
            q += "\\r", ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            q += buf;
            ++i;
        } else if (c < 0x80) {
            q += static_cast<char>(c);
            ++i;
        } else {
            // Valid UTF-8 stays as it is; a stray byte has no text form in
            // YAML, so it becomes the replacement character.
            size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
            bool valid = len != 0 && i + len <= text.size();
            for (size_t k = 1; valid && k < len; ++k)
                valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            if (valid) {
                q.append(text.substr(i, len));
                i += len;
            } else {
                q += "\\uFFFD";
                ++i;
            }
        }
    }
    return q + "\"";
}

std::string composeFile(const Options& o) {
    // One password serves the database user, its root account and WordPress's connection.
    const std::string pw = yamlQuote(o.AdminPassword);
    const std::string wpEnv =
        "      WORDPRESS_DB_HOST: db:3306\n"
        "      WORDPRESS_DB_USER: wordpress\n"
        "      WORDPRESS_DB_PASSWORD: " + pw + "\n"
        "      WORDPRESS_DB_NAME: wordpress\n";
    std::string y = "services:\n";
    y += "  db:\n";
    y += "    image: " + yamlQuote(o.DBImage) + "\n";
    y += "    restart: unless-stopped\n";
    y += "    environment:\n";
    y += "      MYSQL_DATABASE: wordpress\n";
    y += "      MYSQL_USER: wordpress\n";
    y += "      MYSQL_PASSWORD: " + pw + "\n";
    y += "      MYSQL_ROOT_PASSWORD: " + pw + "\n";
    y += "    volumes:\n";
    y += "      - ./db:/var/lib/mysql\n";
    // The database port is published only when DBPort is above zero, and then only on loopback.
    if (o.DBPort > 0) {
        y += "    ports:\n";
        y += "      - " + yamlQuote("127.0.0.1:" + std::to_string(o.DBPort) + ":3306") + "\n";
    }
    y += "    healthcheck:\n";
    y += "      test: [\"CMD\", \"mariadb-admin\", \"ping\", \"-h\", \"localhost\"]\n";
    y += "      interval: 5s\n";
    y += "      timeout: 3s\n";
    y += "      retries: 20\n";
    y += "\n";
    y += "  wordpress:\n";
    y += "    image: " + yamlQuote(o.WPImage) + "\n";
    y += "    restart: unless-stopped\n";
    y += "    depends_on:\n";
    y += "      - db\n";
    y += "    ports:\n";
    y += "      - " + yamlQuote("127.0.0.1:" + std::to_string(o.Port) + ":80") + "\n";
    y += "    environment:\n" + wpEnv;
    y += "    volumes:\n";
    y += "      - ./html:/var/www/html\n";
    y += "\n";
    // wpcli shares the html volume and database settings, so wp commands act on the same files and
    // database as the site.
    y += "  wpcli:\n";
    y += "    image: wordpress:cli\n";
    y += "    depends_on:\n";
    y += "      - db\n";
    y += "      - wordpress\n";
    y += "    environment:\n" + wpEnv;
    y += "    volumes:\n";
    y += "      - ./html:/var/www/html\n";
    y += "    working_dir: /var/www/html\n";
    return y;
}

Status WriteComposeFile(const std::string& path, const Options& options) {
    Options o = TRY(withDefaults(options));
    // Mode 0600 because the file holds the password in plain text.
    return writeFileAtomic(path, composeFile(o), 0600);
}

std::string commandString(const Command& cmd) { return join(cmd.args, " "); }

Result<Command> composeCommand(const ContextPtr& ctx, const std::string& folder,
                               const std::vector<std::string>& args) {
    // The Docker environment adds Docker Desktop's folders to PATH; the
    // programs are looked up there, so a short launcher PATH still finds them.
    const std::vector<std::string> env = runner::dockerEnv();
    Command cmd{.dir = folder, .env = env};
    if (auto docker = lookPath("docker", env)) {
        Command probe{.args = {*docker, "compose", "version"}, .env = env};
        // The plugin is chosen only when `docker compose version` exits successfully.
        if (runsCleanly(ctx, probe)) cmd.args = {*docker, "compose"};
    }
    if (cmd.args.empty()) {
        auto legacy = lookPath("docker-compose", env);
        if (!legacy) return fail("Docker Compose is required: install Docker Desktop or the docker compose plugin");
        cmd.args = {*legacy};
    }
    // The caller's arguments follow the program and, for the plugin, "compose".
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
}

Status compose(const runner::Writer& out, const runner::Writer& err, const ContextPtr& ctx,
               const std::string& folder, const std::vector<std::string>& args, const std::string& input) {
    Command cmd = TRY(composeCommand(ctx, folder, args));
    // With empty input, standard input is left unset.
    if (!input.empty()) cmd.stdinFrom = Input::text(input);
    // Standard error is passed on but not collected; a failure is prefixed with the command line.
    if (auto st = runWithWriters(cmd, out, err, ctx, nullptr); !st)
        return failWrap(commandString(cmd), std::move(st).error());
    return {};
}

Status checkDockerDaemon(const ContextPtr& ctx) {
    auto docker = lookPath("docker", runner::dockerEnv());
    // Without a docker program this check passes; composeCommand reports the missing tool later.
    if (!docker) return {};
    Command cmd{.args = {*docker, "info"}};
    std::string errors;
    auto st = runWithWriters(cmd, nullptr, nullptr, ctx, &errors);
    if (st) return {};
    // The daemon's error output is cleaned by sshnoise::Clean and trimmed; when nothing remains,
    // the run's own error text is used.
    std::string why = trimSpace(sshnoise::Clean(errors));
    if (why.empty()) why = st.error().text();
    return fail("Docker is installed, but the Docker daemon is not reachable. Start Docker Desktop and try again: " +
                why);
}

namespace {

// Passes whole lines on with every occurrence of `secret` hidden: WP-CLI
// repeats a command it prompted for, arguments and all, on its output.
class Redactor {
public:
    Redactor(runner::Writer to, std::string secret) : to_(std::move(to)), secret_(std::move(secret)) {}
    // Flushes a trailing partial line; the Redactors in installWordPress flush when it returns.
    ~Redactor() { flush(); }
    runner::Writer writer() {
        // Output is held until a line break and sent through the last break, so a secret split
        // across writes within one line is still found.
        return [this](std::string_view s) {
            pending_.append(s);
            size_t nl = pending_.rfind('\n');
            if (nl == std::string::npos) return;
            emit(pending_.substr(0, nl + 1));
            pending_.erase(0, nl + 1);
        };
    }
    void flush() {
        if (!pending_.empty()) emit(pending_);
        pending_.clear();
    }

private:
    void emit(std::string text) {
        // An empty secret leaves the text unchanged.
        for (size_t at = text.find(secret_); !secret_.empty() && at != std::string::npos; at = text.find(secret_, at))
            text.replace(at, secret_.size(), "[hidden]");
        if (to_) to_(text);
    }
    runner::Writer to_;
    std::string secret_;
    std::string pending_;
};

Status installWordPress(const runner::Writer& rawOut, const runner::Writer& rawErr, const ContextPtr& ctx,
                        const Options& o, const std::string& url) {
    Redactor outHidden(rawOut, o.AdminPassword), errHidden(rawErr, o.AdminPassword);
    const runner::Writer out = outHidden.writer(), err = errHidden.writer();
    // The password reaches WP-CLI on standard input (--prompt), never on a
    // command line where every process of the machine could read it.
    const std::vector<std::string> install = {
        "run", "--rm", "-T", "wpcli", "wp", "core", "install", "--url=" + url, "--title=" + o.Title,
        "--admin_user=" + o.AdminUser, "--admin_email=" + o.AdminEmail, "--skip-email", "--prompt=admin_password"};
    const auto deadline = std::chrono::steady_clock::now() + kInstallDeadline;
    std::optional<Error> last;
    while (std::chrono::steady_clock::now() < deadline) {
        // An already installed site ends the loop at once, so Start can run again on an existing
        // stack.
        if (compose(out, err, ctx, o.Dir, {"run", "--rm", "-T", "wpcli", "wp", "core", "is-installed"})) return {};
        // The password followed by a line break answers WP-CLI's admin_password prompt.
        auto st = compose(out, err, ctx, o.Dir, install, o.AdminPassword + "\n");
        if (st) return {};
        last = std::move(st).error();
        // Cancellation is checked only after a failed attempt, before the wait.
        if (ctx && ctx->done()) break;
        if (out) out("→ WordPress is not ready yet; retrying install in 5 seconds...\n");
        // Example: with attempts failing at once, the 120 second deadline allows at most about 24
        // rounds of 5 seconds.
        std::this_thread::sleep_for(kInstallRetryWait);
    }
    if (last) return fail(std::move(*last));
    // Reached only when the loop never ran, so no attempt failed.
    return fail("WordPress install did not complete before timeout");
}

}  // namespace

Result<StackResult> Start(const runner::Writer& out, const runner::Writer& err, const ContextPtr& ctx,
                          Options options) {
    options.Name = trimSpace(options.Name);
    if (options.Name.empty()) return fail("local site name is required");
    // A line break would end the prompted answer early and split the secret across lines Redactor
    // checks one by one.
    if (options.Install && options.AdminPassword.find_first_of("\r\n") != std::string::npos)
        return fail("the admin password may not contain a line break");
    // Port 0 means the first free port from 8881 to 8999.
    if (options.Port == 0) options.Port = TRY(DefaultPort());
    Options o = TRY(withDefaults(std::move(options)));
    // Checked before any folder or file is written, so an unreachable daemon leaves nothing
    // behind.
    TRY(checkDockerDaemon(ctx));

    TRY_WRAP("create stack folder", mkdirAll(joinPath(o.Dir, "html"), 0755));
    TRY_WRAP("create stack folder", mkdirAll(joinPath(o.Dir, "db"), 0755));
    TRY_WRAP("write compose file", WriteComposeFile(joinPath(o.Dir, "docker-compose.yml"), o));

    StackResult result{.Name = o.Name,
                       .Dir = o.Dir,
                       .Root = joinPath(o.Dir, "html"),
                       .URL = "http://localhost:" + std::to_string(o.Port),
                       .Password = o.AdminPassword};
    if (out) out("→ Starting Docker services for " + quote(o.Name) + "...\n");
    TRY(compose(out, err, ctx, o.Dir, {"up", "-d"}));
    if (o.Install) {
        if (out) out("→ Installing WordPress when needed...\n");
        TRY(installWordPress(out, err, ctx, o, result.URL));
    }
    return result;
}

Result<std::string> stackFolder(const config::Site& site) {
    const std::string root = trimSpace(site.Root);
    if (site.Remote() || root.empty()) return fail(kNotLocalStack);
    const std::string clean = cleanPath(root);
    const std::string folder = dirName(clean);
    // Example: Root "/x/blog/html" gives folder "/x/blog", which must hold "docker-compose.yml"; a
    // root ending in another name fails.
    if (baseName(clean) != "html" || !fileExists(joinPath(folder, "docker-compose.yml"))) return fail(kNotLocalStack);
    return folder;
}

Status Remove(const runner::Writer& out, const runner::Writer& err, const ContextPtr& ctx,
              const std::string& folder) {
    if (out) out("→ Removing local WordPress stack and volumes...\n");
    // -v removes the Compose volumes; the ./db and ./html bind-mounted folders stay on disk.
    return compose(out, err, ctx, folder, {"down", "-v", "--remove-orphans"});
}

}  // namespace sitewarden::localwp
