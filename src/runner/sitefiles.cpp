/*
 * Carries out SiteFile's file operations, each either with local system calls or with one shell
 * command over ssh built by command(). replace() names a temporary with replacementTemp; locally
 * replaceFile writes it, remotely the content is streamed into the script from replaceCommandLine,
 * which writes the temporary, checks its size, copies the old owner and mode, and renames it over
 * the target. sitePath builds the paths these operations take.
 */
#include "runner/sitefiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "runner/transport.hpp"

namespace sitewarden::runner {

namespace {

Error remoteError(Outcome& o) {
    Error e = commandError(std::move(o.status).error(), o.err);
    // "No such file" in the error text, as cat prints it, marks the error notFound so callers can
    // tell a missing file from other failures.
    if (o.err.find("No such file") != std::string::npos) e.setNotFound();
    return e;
}

}  // namespace

Command SiteFile::command(std::string_view line) const {
    // Both streams are captured so success can read o.out and failure o.err.
    Command cmd = ssh == SSHList::Plain ? plainRemoteCommand(site, line) : remoteCommand(site, line);
    cmd.stdoutTo = Output::captured();
    cmd.stderrTo = Output::captured();
    return cmd;
}

Result<std::string> SiteFile::read(const ContextPtr& ctx, const std::string& path) const {
    if (!site.Remote()) return readFile(path);
    Outcome o = command("cat -- " + shellQuote(path)).run(ctx);
    if (!o.ok()) return fail(remoteError(o));
    return std::move(o.out);
}

Result<bool> SiteFile::exists(const ContextPtr& ctx, const std::string& path) const {
    if (!site.Remote()) {
        struct stat st;
        // Locally any entry whose status can be read counts, folders included.
        return ::stat(path.c_str(), &st) == 0;
    }
    Outcome o = command("test -f " + shellQuote(path)).run(ctx);
    if (o.ok()) return true;
    // test answers 1 for "no"; ssh's own failures are 255.
    if (o.status.error().exitStatus() == 1) return false;
    return fail(remoteError(o));
}

Status SiteFile::replace(const ContextPtr& ctx, const std::string& path, std::string_view content, mode_t newMode,
                         TempName temp) const {
    // The unique part is drawn first, so a failed random draw stops before anything is written.
    std::string tmp = replacementTemp(path, TRY(randomHex(4)), temp);
    if (!site.Remote()) {
        // The folder is made first so a new file in a new folder can be written.
        TRY(mkdirAll(dirName(path), 0755));
        return replaceFile(path, content, newMode, tmp);
    }
    Command cmd = command(replaceCommandLine(path, tmp, content.size(), newMode));
    // The content travels on standard input, not the command line, so its bytes never pass through
    // shell quoting.
    cmd.stdinFrom = Input::text(std::string(content));
    Outcome o = cmd.run(ctx);
    if (!o.ok()) return fail(remoteError(o));
    return {};
}

Status SiteFile::remove(const ContextPtr& ctx, const std::string& path) const {
    if (!site.Remote()) {
        // A file already gone counts as removed; any other unlink error is reported with the path.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
        return {};
    }
    Outcome o = command("rm -f -- " + shellQuote(path)).run(ctx);
    if (!o.ok()) return fail(remoteError(o));
    return {};
}

std::string sitePath(const config::Site& site, std::initializer_list<std::string_view> parts) {
    if (!site.Remote()) {
        std::string out = site.Root;
        for (auto p : parts) out = joinPath(out, p);
        return out;
    }
    // Remote paths are built by hand with "/": root "/srv/site/" and parts {"wp-content", "x"}
    // give "/srv/site/wp-content/x".
    std::string out = site.Root;
    while (!out.empty() && out.back() == '/') out.pop_back();
    for (auto p : parts) out += "/" + std::string(p);
    return out;
}

std::string replacementTemp(const std::string& path, std::string_view unique, TempName temp) {
    std::string base = baseName(path);
    std::string tag = ".vantor-" + std::string(unique);
    std::string name;
    size_t dot = base.rfind('.');
    // The extension is kept only when the dot is not the first character: "/srv/wp-config.php"
    // gives "/srv/.wp-config.vantor-X.php", while ".htaccess" falls back to
    // "..htaccess.vantor-X.tmp".
    if (temp == TempName::SameExtension && dot != std::string::npos && dot > 0)
        name = "." + base.substr(0, dot) + tag + base.substr(dot);
    else
        name = "." + base + tag + ".tmp";
    size_t slash = path.rfind('/');
    // A path without a slash gives a bare name.
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

std::string replaceCommandLine(const std::string& path, const std::string& tmp, size_t size, mode_t newMode) {
    // The script resolves a symbolic link so its target is replaced, writes the temporary beside
    // it, refuses it unless its byte count equals `size`, gives it the old file's owner and mode
    // (GNU stat, then BSD stat) or `mode` for a new file, then renames it; each failure removes
    // the temporary and exits 1.
    char mode[16];
    // Only permission bits, in octal for chmod: 0100644 gives "644".
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(newMode & 07777));
    // The folder is made with the usual umask, the temporary under 077. Once
    // the content is complete nothing may interrupt the short commit, so the
    // hang-up watchdog cannot leave a half-done rename.
    return "f=" + shellQuote(path) + "; b=" + shellQuote(baseName(tmp)) +
           "\n"
           "if [ -L \"$f\" ]; then f=$(readlink -f -- \"$f\") || exit 1; fi\n"
           "d=$(dirname -- \"$f\"); t=\"$d/$b\"\n"
           "mkdir -p -- \"$d\" || exit 1\n"
           "umask 077\n"
           "trap 'rm -f -- \"$t\"; exit 1' HUP INT TERM\n"
           "if ! cat > \"$t\"; then rm -f -- \"$t\"; exit 1; fi\n"
           "if [ $(wc -c < \"$t\") -ne " + std::to_string(size) +
           " ]; then rm -f -- \"$t\"; echo \"the content arrived incomplete\" >&2; exit 1; fi\n"
           "trap '' HUP INT TERM\n"
           "if [ -e \"$f\" ]; then\n"
           "  o=$(stat -c %u:%g -- \"$f\" 2>/dev/null || stat -f %u:%g -- \"$f\") && "
           "m=$(stat -c %a -- \"$f\" 2>/dev/null || stat -f %Lp -- \"$f\") || { rm -f -- \"$t\"; exit 1; }\n"
           "  if ! chown -- \"$o\" \"$t\" 2>/dev/null; then rm -f -- \"$t\"; "
           "echo \"cannot keep the owner $o of $f\" >&2; exit 1; fi\n"
           "  chmod -- \"$m\" \"$t\" || { rm -f -- \"$t\"; exit 1; }\n"
           "else\n"
           "  chmod " + std::string(mode) + " \"$t\" || { rm -f -- \"$t\"; exit 1; }\n"
           "fi\n"
           "mv -f -- \"$t\" \"$f\" || { rm -f -- \"$t\"; exit 1; }\n";
}

}  // namespace sitewarden::runner
