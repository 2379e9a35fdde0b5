/*
 * Creates one backup set: a folder named after the site and the current second, holding a file
 * archive, a database dump, or both, plus a manifest with their digests and sizes. Create makes
 * the folder and holds a lock on a mark file while it works. It fills the set through archive,
 * readTablePrefix and database, and writes the manifest before dropping the mark.
 * removeAbandonedSets deletes sets that have an unlocked mark and no manifest. A failure inside
 * Create removes its whole set.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "backup/archive_rules.hpp"
#include "backup/format.hpp"
#include "runner/progress.hpp"
#include "backup/create.hpp"
#include "backup/database.hpp"
#include "runner/runner.hpp"
#include "runner/transport.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/lock.hpp"
#include "core/pgzip.hpp"
#include "core/quote.hpp"
#include "core/time.hpp"
#include "sshnoise/sshnoise.hpp"

namespace sitewarden::backup {

using namespace runner;

namespace {

std::string manifestSource(const config::Site& site) {
    if (site.Remote()) return site.User + "@" + site.Host + ":" + site.Root;
    return site.Root;
}

// errno from fsync is saved before close can overwrite it. The descriptor is closed on both
// failure paths.
Status syncAndClose(int fd, const std::string& path) {
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return fail(pathError("sync", path, e));
    }
    if (::close(fd) != 0) return fail(pathError("close", path, errno));
    return {};
}

// Locks the mark file of a set being made. It is locked under a temporary
// name first, so a clean-up never finds the mark before it is held.
Result<FileLock> markInProgress(const std::string& setDir) {
    const std::string temporary = joinPath(setDir, std::string(kCreatingLockName) + ".tmp");
    auto lock = TRY(FileLock::tryAcquire(temporary));
    // An empty result means another holder already has the temporary name locked.
    if (!lock) return fail("lock " + temporary + ": already locked");
    const std::string mark = joinPath(setDir, kCreatingLockName);
    if (::rename(temporary.c_str(), mark.c_str()) != 0) return fail(pathError("rename", temporary, errno));
    return std::move(*lock);
}

}  // namespace

// Hidden entries and non-folders are skipped, as are sets with a manifest or without a mark. A
// mark that cannot be locked belongs to a running backup. A listing error ends the scan quietly,
// and the count covers only folders removed without error.
int removeAbandonedSets(const std::string& backupDir) {
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(backupDir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeErr;
        if (name.empty() || name[0] == '.' || !it->is_directory(typeErr)) continue;
        const std::string setDir = it->path().string();
        const std::string mark = joinPath(setDir, kCreatingLockName);
        if (fileExists(joinPath(setDir, kManifestName)) || !fileExists(mark)) continue;
        auto lock = FileLock::tryAcquire(mark);
        if (!lock || !lock->has_value()) continue;  // its backup is still running
        // Finished between the look and the lock: the mark is ours to drop.
        if (fileExists(joinPath(setDir, kManifestName))) {
            ::unlink(mark.c_str());
            continue;
        }
        std::error_code rm;
        fs::remove_all(setDir, rm);
        if (!rm) ++removed;
    }
    return removed;
}

Result<File> archive(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& source,
                     const std::string& destination, const std::vector<std::string>& patterns) {
    // O_EXCL makes an existing file fail the open rather than be overwritten, and mode 0600 leaves
    // the archive to its owner.
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", destination, errno));

    std::vector<std::string> excludes = tarExcludeArgs(patterns);
    Command cmd;
    // A remote tar compresses on the server, which saves the transfer; here
    // tar only archives and the compression runs on every core.
    const bool compressHere = !site.Remote();
    if (site.Remote()) {
        std::string line = "tar -C " + shellQuote(site.Root) + " -czf - ";
        if (!excludes.empty()) line += shellJoin(excludes) + " ";
        line += shellQuote(source);
        cmd = remoteCommand(site, line);
    } else {
        // A missing local source fails here with a stat error, before tar runs.
        std::string from = joinPath(site.Root, source);
        struct stat sb{};
        if (::stat(from.c_str(), &sb) != 0) {
            int e = errno;
            ::close(fd);
            return failWrap("source path", pathError("stat", from, e));
        }
        cmd.args = {"tar", "-C", site.Root, "-cf", "-"};
        cmd.args.insert(cmd.args.end(), excludes.begin(), excludes.end());
        cmd.args.push_back(source);
    }

    // The digest is taken from the bytes on their way into the file.
    Sha256 digest;
    // Bytes flow from tar, through gzip when local, to progress, then to the digest and the file.
    // The digest and byte count are therefore those of the compressed file as written.
    ProgressWriter progress(
        [&](std::string_view data) {
            digest.update(data);
            return writeAll(fd, data, destination);
        },
        r.Out, "archief");
    std::optional<ParallelGzipWriter> gzip;
    if (compressHere) gzip.emplace([&](std::string_view data) { return progress.write(data); });
    // A sink cannot return an error; throwing stops tar, and the write error
    // is what the caller gets.
    std::optional<Error> writeError;
    cmd.stdoutTo = Output::to([&](std::string_view chunk) {
        if (auto st = gzip ? gzip->write(chunk) : progress.write(chunk); !st) {
            writeError = st.error();
            throw std::runtime_error(st.error().text());
        }
    });
    std::string held;
    cmd.stderrTo = Output::to([&](std::string_view s) {
        held.append(s);
        if (r.Err) r.Err(s);
    });

    Outcome res = cmd.run(ctx);
    // The write error is checked before tar's status, since the exception thrown by the sink also
    // makes the run fail.
    if (writeError) {
        ::close(fd);
        return failWrap("archive files", *writeError);
    }
    // Closing gzip flushes its last compressed bytes through progress before the sync, so they
    // count in the file, digest and size.
    auto finish = [&]() -> Result<File> {
        if (gzip) {
            if (auto st = gzip->close(); !st) {
                ::close(fd);
                return failWrap("archive files", st.error());
            }
        }
        TRY(syncAndClose(fd, destination));
        return File{baseName(destination), digest.hexDigest(), progress.written()};
    };
    if (res.ok()) return finish();
    // Exit status 1 with only changed-file warnings keeps the archive as written.
    if (tarFileChangedWarningOnly(res.status.error(), held)) {
        r.status("Archive changed while reading; continuing because tar only reported live-file changes");
        return finish();
    }
    ::close(fd);
    return failWrap("archive files", commandError(std::move(res.status).error(), held));
}

Result<std::string> readWPConfig(const ContextPtr& ctx, const config::Site& site) {
    if (site.Remote()) {
        std::string root = site.Root;
        while (!root.empty() && root.back() == '/') root.pop_back();
        Command cmd = remoteCommand(site, "cat " + shellQuote(root + "/wp-config.php"));
        cmd.stdoutTo = Output::captured();
        cmd.stderrTo = Output::captured();
        Outcome res = cmd.run(ctx);
        if (!res.ok())
            return failWrap("read target wp-config.php", commandError(std::move(res.status).error(), res.err));
        return std::move(res.out);
    }
    auto text = readFile(joinPath(site.Root, "wp-config.php"));
    if (!text) return failWrap("read target wp-config.php", text.error());
    return text;
}

Result<std::string> readTablePrefix(const Runner& r, const ContextPtr& ctx, const config::Site& site) {
    std::string config = TRY(readWPConfig(ctx, site));
    // A literal assignment wins; its value is trimmed and must not be empty. Only without one is
    // wp-cli asked, and its error is replaced by a message naming both sources.
    if (auto match = findTablePrefix(config)) {
        std::string prefix = trimSpace(match->value);
        if (prefix.empty()) return fail("wp-config.php has an empty $table_prefix");
        return prefix;
    }
    auto asked = askTablePrefix(r, ctx, site);
    if (!asked) return fail("wp-config.php does not define $table_prefix as a literal, and wp-cli could not report it");
    return asked;
}

Result<std::string> askTablePrefix(const Runner& r, const ContextPtr& ctx, const config::Site& site) {
    std::string out =
        TRY(r.wpOutput(ctx, site, {"eval", "echo $GLOBALS['table_prefix'];", "--skip-plugins", "--skip-themes"}));
    return tablePrefixFromWPCLI(out);
}

Result<std::string> Create(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& scope,
                                   const std::string& backupDir) {
    // The site's excludes come before the runner's, and normalizing puts "wp-content/cache" in
    // front.
    std::vector<std::string> raw = site.Excludes;
    raw.insert(raw.end(), r.Excludes.begin(), r.Excludes.end());
    std::vector<std::string> excludes = TRY(NormalizeExcludePatterns(raw));

    TRY(mkdirAll(backupDir, 0700));
    // Set names count whole seconds: a second backup of the site within the
    // same second (the scheduler and the user, say) waits for the next one
    // rather than writing into the first one's folder.
    Time now = Time::now();
    std::string setDir = joinPath(backupDir, backupDirName(site.Name, now));
    // mkdir is tried at most five times. On EEXIST the wait runs to the next whole second: at .300
    // s it waits 700 ms, so the next name is new. Any other error, or a fifth collision, fails.
    // Without a context a background one waits, and a wait that ends early fails with its error.
    for (int attempt = 0;; ++attempt) {
        if (::mkdir(setDir.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt == 4) return fail(pathError("mkdir", setDir, errno));
        const auto rest = std::chrono::nanoseconds(1'000'000'000 - now.nanos());
        const ContextPtr wait = ctx ? ctx : Context::background();
        if (wait->waitFor(rest)) return fail(wait->err());
        now = Time::now();
        setDir = joinPath(backupDir, backupDirName(site.Name, now));
    }
    auto inProgress = markInProgress(setDir);
    // The folder is removed here because removeAbandonedSets skips any set without a mark.
    if (!inProgress) {
        std::error_code ec;
        std::filesystem::remove_all(setDir, ec);
        return fail(inProgress.error());
    }
    r.status("Preparing backup in " + setDir);

    Manifest m;
    m.version = 1;
    m.site = site.Name;
    m.scope = scope;
    m.createdAt = now.utc();
    m.excludes = excludes;
    m.source = manifestSource(site);

    // A set without its archive, dump or manifest is no backup; its deletion
    // never replaces the failure.
    auto abandon = [&](Error e) -> std::unexpected<Error> {
        std::error_code ec;
        std::filesystem::remove_all(setDir, ec);
        return fail(std::move(e));
    };

    // Files come before the database, and their File entries enter the manifest in that order.
    if (scopeIncludesFiles(scope)) {
        const std::string name = archiveNameForScope(scope);
        const std::string source = archiveRelForScope(scope);
        r.status("Archiving files (" + source + ")");
        if (!excludes.empty()) r.status("Excluding from file archive: " + join(excludes, ", "));
        auto f = archive(r, ctx, site, source, joinPath(setDir, name), excludes);
        if (!f) return abandon(f.error());
        r.done("Files archived");
        m.files.push_back(*f);
        r.done(name + " verified (" + humanBytes(f->bytes) + ")");
    }

    if (scopeIncludesDatabase(scope)) {
        r.status("Reading database table prefix");
        auto prefix = readTablePrefix(r, ctx, site);
        if (!prefix) return abandon(prefix.error());
        m.tablePrefix = *prefix;
        r.done("Table prefix recorded (" + *prefix + ")");

        r.status("Exporting database with WP-CLI");
        const std::string dump = joinPath(setDir, kDatabaseName);
        if (auto st = database(r, ctx, site, dump); !st) return abandon(st.error());
        r.done("Database exported");
        r.status(std::string("Calculating checksum for ") + kDatabaseName);
        // inspect reads the dump's digest and size from the finished file, whereas the archive's
        // are computed as it is written.
        auto f = inspect(dump);
        if (!f) return abandon(f.error());
        m.files.push_back(*f);
        r.done(std::string(kDatabaseName) + " verified (" + humanBytes(f->bytes) + ")");
    }

    r.status("Writing manifest");
    if (auto st = writeManifest(setDir, m); !st) return abandon(st.error());
    // The manifest makes it a backup; only then may the mark go.
    ::unlink(joinPath(setDir, kCreatingLockName).c_str());
    inProgress->release();
    r.done("Manifest written");
    return setDir;
}

}  // namespace sitewarden::backup
