/*
 * Exports a site's database into a gzip file and imports such a file back, each trying WP-CLI
 * first and then a fallback. Export feeds a command's standard output through a gzip writer and a
 * progress counter into a new file; import reads a dump through a progress counter and a gzip
 * reader into a command's standard input. The fallbacks read the database credentials with a PHP
 * program run on the site and hand them to mysqldump only through standard input or a protected
 * temporary file. A failed WP-CLI export leaves a partial file that must be unlinked before the
 * fallback, because the destination is opened with O_EXCL.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runner/dbconfig.hpp"
#include "runner/progress.hpp"
#include "backup/database.hpp"
#include "runner/runner.hpp"
#include "runner/transport.hpp"
#include "core/files.hpp"
#include "core/gzip.hpp"
#include "core/quote.hpp"
#include "sshnoise/sshnoise.hpp"

namespace sitewarden::backup {

using namespace runner;

namespace {

// Returned for local sites with a Docker Compose folder, before any credentials are read.
constexpr const char* kDockerDumpRefused =
    "this site runs in Docker, where only the WP-CLI export is available; see the error above for why that failed";

// A PHP program run on the site with its WordPress folder as argument.
Command phpProgramCommand(const config::Site& site, const std::string& program) {
    // The program and root are shell-quoted because a remote command is one shell string; the
    // local form passes them as separate arguments.
    if (site.Remote()) return remoteCommand(site, "php -r " + shellQuote(program) + " -- " + shellQuote(site.Root));
    return localCommand("php", {"-r", program, "--", site.Root}, site);
}

// One WP-CLI "db" subcommand streaming through standard input or output.
Command wpDatabaseCommand(const config::Site& site, const std::string& sub) {
    // The "-" makes WP-CLI use standard output for export and standard input for import.
    if (site.Remote()) return remoteCommand(site, "cd " + shellQuote(site.Root) + " && wp db " + sub + " - --quiet");
    return localCommand("wp", {"db", sub, "-", "--quiet", "--path=" + site.Root}, site);
}

}  // namespace

Status writeGzipCommand(const Runner& r, const ContextPtr& ctx, Command command, const std::string& destination) {
    // O_EXCL makes the call fail when the destination already exists, so a retry needs the old
    // file removed first; see database().
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", destination, errno));

    // Bytes flow from the command's stdout chunk sink into gzip, then into progress (which counts
    // compressed bytes), then into writeAll on the descriptor.
    ProgressWriter progress([&](std::string_view data) { return writeAll(fd, data, destination); }, r.Out,
                            "database-export");
    GzipWriter gzip([&](std::string_view data) { return progress.write(data); });
    // A sink cannot return an error; throwing stops the child, and the write
    // error is what the caller gets.
    std::optional<Error> writeError;
    command.stdoutTo = Output::to([&](std::string_view chunk) {
        if (auto st = gzip.write(chunk); !st) {
            writeError = st.error();
            throw std::runtime_error(st.error().text());
        }
    });
    command.stderrTo = r.errStream();

    Outcome res = command.run(ctx);
    // A write error is checked first, since throwing from the sink also makes the run fail and
    // that failure would hide the real cause. The partial file is left on disk for the caller.
    if (writeError || !res.ok()) {
        (void)gzip.close();
        ::close(fd);
        if (writeError) return fail(*writeError);
        return fail(std::move(res.status).error());
    }
    // Closing the gzip writer flushes its trailer, so a failure here means the file is incomplete.
    if (auto st = gzip.close(); !st) {
        ::close(fd);
        return st;
    }
    // fsync runs before success is reported, so a returned success means the compressed bytes were
    // flushed to disk.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return fail(pathError("sync", destination, e));
    }
    if (::close(fd) != 0) return fail(pathError("close", destination, errno));
    return {};
}

Result<DatabaseCredentials> databaseCredentials(const Runner& r, const ContextPtr& ctx, const config::Site& site) {
    Command cmd = phpProgramCommand(site, credentialsProgram());
    cmd.stdoutTo = Output::captured();
    cmd.stderrTo = Output::captured();
    Outcome res = cmd.run(ctx);
    if (!res.ok()) return fail(commandError(std::move(res.status).error(), res.err));
    // Standard error of a successful run is cleaned of ssh noise; anything left is shown as a
    // warning rather than treated as a failure.
    if (std::string warning = sshnoise::Clean(res.err); !warning.empty()) r.status(warning);
    return parseDatabaseCredentials(res.out);
}

Status databaseWithWPCLI(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                 const std::string& destination) {
    if (auto st = writeGzipCommand(r, ctx, wpDatabaseCommand(site, "export"), destination); !st)
        return failWrap("export database with WP-CLI", st.error());
    return {};
}

Status databaseWithNativeDump(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                      const std::string& destination) {
    // Only the WP-CLI path serves local Docker sites, so the fallback stops here with a message
    // pointing at the earlier error.
    if (!site.Remote() && !dockerComposeDir(site).empty()) return fail(kDockerDumpRefused);
    auto creds = databaseCredentials(r, ctx, site);
    if (!creds) return failWrap("read WordPress database configuration", creds.error());
    std::string options = TRY(mysqlDefaultsContent(*creds));

    if (site.Remote()) {
        Command cmd = remoteCommand(site, remoteDumpCommand(creds->Name));
        // The client options, password included, reach the remote dump on standard input instead
        // of its command line.
        cmd.stdinFrom = Input::text(std::move(options));
        if (auto st = writeGzipCommand(r, ctx, std::move(cmd), destination); !st)
            return failWrap("export database with native mysqldump", st.error());
        return {};
    }

    // Whichever of mysqldump or mariadb-dump is found on PATH is used.
    std::string dump = TRY(lookPathAny({"mysqldump", "mariadb-dump"}));
    ProtectedTempFile file = TRY(writeProtectedTempFile("vantor-db-", options));
    // --single-transaction gives a consistent snapshot of transactional tables without
    // --skip-lock-tables' table locks, and --quick streams rows instead of buffering whole tables.
    Command cmd{.args = {dump, "--defaults-extra-file=" + file.path(), "--single-transaction", "--quick",
                         "--skip-lock-tables", "--", creds->Name}};
    auto st = writeGzipCommand(r, ctx, std::move(cmd), destination);
    // The options file is removed after the dump whether it succeeded or not, before the status is
    // checked.
    file.remove();
    if (!st) return failWrap("export database with native mysqldump", st.error());
    return {};
}

Status database(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& destination) {
    auto first = databaseWithWPCLI(r, ctx, site, destination);
    if (first) return {};
    // ENOENT is accepted because the first attempt may have failed before it created the file. Any
    // other unlink failure stops here, since the fallback's O_EXCL open would fail anyway.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
        Error removeErr = Error::wrap("remove incomplete database export", pathError("remove", destination, errno));
        return fail(Error::join({first.error(), removeErr}));
    }
    r.status("WP-CLI export failed; trying the secure mysqldump fallback");
    auto second = databaseWithNativeDump(r, ctx, site, destination);
    // Both errors are joined so the caller sees why WP-CLI failed as well as why the fallback
    // failed.
    if (!second)
        return fail(Error::join({first.error(), Error::wrap("secure database fallback", second.error())}));
    r.done("Database exported with the secure mysqldump fallback");
    return {};
}

Status readGzipCommand(const Runner& r, const ContextPtr& ctx, Command command, const std::string& dump,
                               const std::string& label) {
    FileReader file = TRY(FileReader::open(dump));
    // Compressed bytes count as progress; the decompressor takes them in
    // pieces no larger than it asks for.
    struct Feed {
        ProgressReader progress;
        std::string pending;
        size_t used = 0;
    };
    // Feed and the gzip reader sit behind shared pointers so the copied lambdas all share one read
    // position. The FileReader is captured by value into a mutable lambda that owns it.
    auto feed = std::make_shared<Feed>(Feed{ProgressReader([file]() mutable { return file.read(); }, r.Out, label), {}, 0});
    auto gzip = std::make_shared<GzipReader>([feed](char* buf, size_t size) -> Result<size_t> {
        // When every byte of the current compressed chunk has been handed out, the next chunk is
        // read. For example, with 100 pending bytes and requests of 64, the first call gives 64,
        // the second gives 36, and the third refills.
        if (feed->used == feed->pending.size()) {
            feed->pending = TRY(feed->progress.read());
            feed->used = 0;
        }
        size_t n = std::min(size, feed->pending.size() - feed->used);
        std::memcpy(buf, feed->pending.data() + feed->used, n);
        feed->used += n;
        return n;
    });

    // The first block is read before the command starts, so a file that is
    // not gzip data changes nothing on the site.
    constexpr size_t kBlock = 64 * 1024;
    std::string first(kBlock, '\0');
    size_t n = TRY(gzip->read(first.data(), first.size()));
    first.resize(n);
    auto firstPending = std::make_shared<std::string>(std::move(first));
    command.stdinFrom = Input::from([gzip, firstPending]() -> Result<std::string> {
        // The block decoded before the run is handed out once, then replaced with an empty string
        // so later calls decode new blocks.
        if (!firstPending->empty()) return std::exchange(*firstPending, std::string());
        std::string block(kBlock, '\0');
        size_t got = TRY(gzip->read(block.data(), block.size()));
        block.resize(got);
        return block;
    });
    command.stdoutTo = r.outStream();
    command.stderrTo = r.errStream();
    Outcome res = command.run(ctx);
    // The run's status is returned as it is; the callers add the context.
    return res.status;
}

Status restoreDatabaseWithWPCLI(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                        const std::string& dump) {
    if (auto st = readGzipCommand(r, ctx, wpDatabaseCommand(site, "import"), dump, "database-import"); !st)
        return failWrap("import database with WP-CLI", st.error());
    return {};
}

Status restoreDatabaseWithNativeImport(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                               const std::string& dump) {
    if (auto st = readGzipCommand(r, ctx, phpProgramCommand(site, importProgram()), dump, "database-import"); !st)
        return failWrap("import database with PHP and mysql", st.error());
    return {};
}

// Unlike export, the fallback needs no cleanup between attempts because import only reads the
// dump.
Status restoreDatabase(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& dump) {
    auto first = restoreDatabaseWithWPCLI(r, ctx, site, dump);
    if (first) return {};
    r.status("WP-CLI import failed; trying the secure mysql fallback");
    auto second = restoreDatabaseWithNativeImport(r, ctx, site, dump);
    if (!second)
        return fail(Error::join({first.error(), Error::wrap("secure database import fallback", second.error())}));
    r.done("Database restored with the secure mysql fallback");
    return {};
}

}  // namespace sitewarden::backup
