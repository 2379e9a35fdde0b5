/*
 * Compares the site's current files with the newest file backup of the same site, to flag
 * script-like files that were added, changed or removed since then. scanBaseline finds that backup
 * with latestFileBackup, reads only the tar headers of its archive through readArchiveIndex, lists
 * the live site with an embedded PHP program through listSiteFiles and parseSiteListing, and hands
 * both FileMaps to diffAgainstBaseline. Both maps are keyed by cleaned relative paths so the same
 * file lines up in each. For a content-only backup, "wp-content/" is put in front of the site
 * listing's paths. A site with no file backup gets an empty result, not an error.
 */
#include "malscan/baseline.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <cerrno>
#include <sys/stat.h>

#include <memory>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "malscan/commands.hpp"
#include "runner/transport.hpp"

namespace sitewarden::malscan {

namespace {

// "./a//b/" becomes "a/b"; "." and "" stay empty.
std::string cleanRelative(std::string_view path) {
    // Splits on "/" and drops empty and "." parts, so a leading "./", doubled slashes and a
    // trailing slash all vanish; ".." parts are kept as they are. Example: "./a//b/" gives parts
    // {"a","b"}, joined as "a/b".
    std::vector<std::string> parts;
    for (const auto& part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    return join(parts, "/");
}

// The caller passes a lower-cased path. Four configuration base names always count; any other path
// counts only when its last extension is one of the listed script extensions.
bool relevant(const std::string& lowerPath) {
    std::string base = baseName(lowerPath);
    if (base == ".htaccess" || base == ".user.ini" || base == "php.ini" || base == "wp-config.php") return true;
    size_t dot = lowerPath.rfind('.');
    // The slash test rejects a dot that belongs to a folder name: in "plugins.old/readme" the last
    // dot comes before a "/", so the file has no extension and is skipped.
    if (dot == std::string::npos || lowerPath.find('/', dot) != std::string::npos) return false;
    std::string_view ext = std::string_view(lowerPath).substr(dot);
    // This is an exact match on the extension including its dot: "x.php" passes, "x.php.bak" ends
    // in ".bak" and fails, and "x.json" does not match ".js".
    for (std::string_view e : {".php", ".php5", ".php7", ".php8", ".phar", ".phtml", ".inc", ".js"})
        if (ext == e) return true;
    return false;
}

// Paths here are site-relative and cleaned, so the core folders appear with no leading slash.
bool inCore(std::string_view p) { return p.starts_with("wp-admin/") || p.starts_with("wp-includes/"); }

// Formats Unix seconds as an ISO-8601 UTC time with a trailing Z; for example, 0 becomes
// "1970-01-01T00:00:00Z".
std::string utcSeconds(std::int64_t seconds) {
    Civil c = Time::fromUnix(seconds).utc().civil();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return buf;
}

// A listing field that is neither an integer nor a float, such as null or a string, becomes 0; a
// float is truncated toward zero.
std::int64_t numberOrZero(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    return 0;
}

}  // namespace

// The thresholds are powers of 1024. For example, 512 gives "512 B", 12288 gives "12 KB" and
// 1572864 gives "1.5 MB".
std::string sizeText(std::int64_t bytes) {
    char buf[64];
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) {
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576);
    }
    return buf;
}

// Looks at every subfolder of the default backup folder. A missing folder (ENOENT) means there is
// no backup and returns an empty LatestBackup; any other error opening it fails.
Result<LatestBackup> latestFileBackup(const std::string& siteName) {
    std::string dir = TRY(backup::DefaultOutputDir());
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        // errno is read straight after opendir fails, before any other call can change it.
        if (errno == ENOENT) return LatestBackup{};
        return fail(pathError("open", dir, errno));
    }
    LatestBackup best;
    while (dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string folder = joinPath(dir, name);
        if (!isDirectory(folder)) continue;
        auto m = backup::ReadManifest(folder);
        // Skips folders with no readable manifest, folders of another site, and database-only
        // sets, which have no file archive to compare with.
        if (!m || m->site != siteName || m->scope == "database") continue;
        std::string archive = m->scope == "full" ? backup::kFullArchiveName : backup::kContentArchiveName;
        // A manifest alone is not enough: the archive named for its scope must also be on disk.
        if (!fileExists(joinPath(folder, archive))) continue;
        // Keeps the set with the latest createdAt. On equal times the first folder readdir
        // returned wins, and readdir order is not defined.
        if (best.Folder.empty() || m->createdAt > best.Manifest.createdAt) best = LatestBackup{folder, std::move(*m)};
    }
    return best;
}

// Reads a gzip-compressed tar header by header and skips every file's data, so memory grows with
// the number of entries, not with their size.
Result<FileMap> readArchiveIndex(const std::string& archivePath) {
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    if (!a) return fail("read " + archivePath + ": out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    auto failure = [&](std::string_view what) {
        const char* text = archive_error_string(a.get());
        return fail(std::string(what) + " " + archivePath + ": " + (text ? text : "unknown error"));
    };
    // 1 << 16 is the read block size of 64 KiB.
    if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) return failure("open");
    FileMap files;
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // An entry that reports ARCHIVE_WARN is still used; only worse codes abort the whole read.
        if (rc < ARCHIVE_WARN) return failure("read");
        // Only regular files with their own data are kept. Directories, symlinks and hardlink
        // entries, which refer to another entry, are left out of the map.
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
            const char* raw = archive_entry_pathname(entry);
            std::string name = cleanRelative(raw ? raw : "");
            // An entry whose cleaned name is empty is dropped. A later entry whose cleaned name
            // repeats an earlier one overwrites it.
            if (!name.empty())
                files[name] = BaselineEntry{archive_entry_size(entry), static_cast<std::int64_t>(archive_entry_mtime(entry))};
        }
        // Skipping the data still reads it through, so a damaged stream is noticed.
        if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) return failure("read");
    }
    return files;
}

// Expects a JSON array of [path, size, mtime] rows. afterNotices drops PHP notices printed ahead
// of it by keeping the text from the last line that starts with "[".
Result<FileMap> parseSiteListing(std::string_view out, const std::string& prefix) {
    std::string text = afterNotices(out, '[');
    auto doc = decodeAll(text);
    // The error quotes the first line of what came back, which is often the PHP message printed
    // instead of the listing.
    if (!doc || !doc->is_array()) return fail("could not read the file listing: " + firstTextLine(text));
    FileMap files;
    for (const auto& row : *doc) {
        // Rows of the wrong shape are skipped one at a time; they do not fail the whole listing.
        if (!row.is_array() || row.size() != 3 || !row[0].is_string()) continue;
        std::string path = cleanRelative(row[0].get<std::string>());
        if (path.empty()) continue;
        // The prefix makes the site's paths match a content archive, whose entries already begin
        // with "wp-content/".
        files[prefix + path] = BaselineEntry{numberOrZero(row[1]), numberOrZero(row[2])};
    }
    return files;
}

Result<FileMap> listSiteFiles(const ContextPtr& ctx, const std::string& prefix, const config::Site& site) {
    std::string folder = site.Root;
    // For "wp-content/" the trailing slash is cut before joining, so the listed folder is
    // ROOT/wp-content. An empty prefix lists the whole root.
    if (!prefix.empty()) folder = joinPath(folder, prefix.substr(0, prefix.size() - 1));
    // Built once per process, from the two embedded programs joined in this order.
    static const std::string program = phpProgram({"scanwalk.php", "sitelist.php"});
    Command cmd = phpCommand(site, program, {folder});
    cmd.stdoutTo = Output::captured();
    cmd.stderrTo = Output::captured();
    Outcome res = cmd.run(ctx);
    // On failure, commandError folds the captured standard error into the returned error.
    if (!res.ok())
        return failWrap("could not list the site's files", runner::commandError(std::move(res.status).error(), res.err));
    return parseSiteListing(res.out, prefix);
}

std::vector<Finding> diffAgainstBaseline(const FileMap& backupFiles, const FileMap& siteFiles,
                                         const std::string& prefix, const Time& backupCreatedAt) {
    // With a content-only baseline the site root is never compared, so rootPHP never applies.
    const bool wholeSite = prefix.empty();
    auto rootPHP = [&](const std::string& p) {
        // True only for a .php file directly in the site root: "index.php" qualifies,
        // "wp-content/x.php" does not.
        return wholeSite && p.find('/') == std::string::npos && endsWith(p, ".php");
    };
    auto sensitive = [&](const std::string& p) {
        return inCore(p) || rootPHP(p) || startsWith(p, "wp-content/uploads/");
    };
    // Allows two minutes of slack before the backup time. A differing file whose mtime is older
    // than this is ignored. Example: a backup at 1000000 gives 999880; a changed file stamped
    // 999900 is reported, one stamped 999800 is not.
    const std::int64_t changedSince = backupCreatedAt.unixSeconds() - 120;
    std::vector<Finding> out;
    for (const auto& [path, now] : siteFiles) {  // std::map: ascending byte order
        // Only the relevance test uses the lower-cased path; both map lookups use the path as
        // listed.
        if (!relevant(toLower(path))) continue;
        auto was = backupFiles.find(path);
        // Any relevant file absent from the backup is reported as added, whatever its mtime.
        if (was == backupFiles.end()) {
            bool critical = sensitive(path);
            out.push_back(Finding{
                .Severity = critical ? "critical" : "warning",
                .Kind = "baseline-added",
                .Path = path,
                .Title = "New since the last backup",
                .Detail = critical ? "This file was not in the backup, and it sits where new PHP never appears "
                                     "through normal use."
                                   : "This file was not in the backup. New PHP appears when a plugin is installed or "
                                     "updated \u2014 and when something is planted.",
                .Modified = utcSeconds(now.MTime),
                .Size = now.Size,
            });
            continue;
        }
        // Equal size and equal mtime count as unchanged; file contents are never compared.
        if (was->second.Size == now.Size && was->second.MTime == now.MTime) continue;
        if (now.MTime < changedSince) continue;
        bool critical = sensitive(path);
        out.push_back(Finding{
            .Severity = critical ? "critical" : "warning",
            .Kind = "baseline-changed",
            .Path = path,
            .Title = "Changed since the last backup",
            .Detail = critical ? "This file differs from the backup and lives where files change only on a WordPress "
                                 "update. If no update ran, someone edited it."
                               : "This file differs from the copy in the backup. An update explains it; nothing else "
                                 "should.",
            .Evidence = "was " + sizeText(was->second.Size) + ", now " + sizeText(now.Size),
            .Modified = utcSeconds(now.MTime),
            .Size = now.Size,
        });
    }
    int removed = 0;
    for (const auto& [path, entry] : backupFiles) {
        (void)entry;
        // Removals are reported only for core folders and root PHP files; a file missing from a
        // plugin folder produces nothing.
        if (!relevant(toLower(path)) || !(inCore(path) || rootPHP(path)) || siteFiles.count(path)) continue;
        // removed counts every match, but only the first 20 become findings. Example: 27 missing
        // files give 20 findings plus one info finding titled "7 more core files missing".
        if (++removed > 20) continue;
        out.push_back(Finding{
            .Severity = "warning",
            .Kind = "baseline-removed",
            .Path = path,
            .Title = "Core file missing since the last backup",
            .Detail = "The backup has this file and the site no longer does. A WordPress update can remove files; so "
                      "can an attacker covering tracks.",
        });
    }
    if (removed > 20) {
        out.push_back(Finding{
            .Severity = "info",
            .Kind = "baseline-removed",
            .Title = std::to_string(removed - 20) + " more core files missing",
            .Detail = "Only the first 20 are listed. This many usually means a core update between the backup and now.",
        });
    }
    return out;
}

Result<BaselineResult> scanBaseline(const ContextPtr& ctx, const config::Site& site) {
    LatestBackup latest = TRY(latestFileBackup(site.Name));
    // Having no file backup is not an error: the result has no findings and an empty Label.
    if (latest.Folder.empty()) return BaselineResult{};
    const bool full = latest.Manifest.scope == "full";
    std::string archive = joinPath(latest.Folder, full ? backup::kFullArchiveName : backup::kContentArchiveName);
    auto backupFiles = readArchiveIndex(archive);
    // An archive read failure is wrapped here. A listing failure passes through TRY as it is,
    // because listSiteFiles already wraps it.
    if (!backupFiles) return failWrap("could not read the backup archive", std::move(backupFiles).error());
    const std::string prefix = full ? "" : "wp-content/";
    // A content archive holds "wp-content/..." paths already; only the
    // site's listing needs the prefix put in front.
    FileMap siteFiles = TRY(listSiteFiles(ctx, prefix, site));
    return BaselineResult{diffAgainstBaseline(*backupFiles, siteFiles, prefix, latest.Manifest.createdAt),
                          backupLabel(latest.Manifest.createdAt)};
}

}  // namespace sitewarden::malscan
