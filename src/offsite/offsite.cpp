/*
 * Moves backup sets between a local backup folder and an rclone destination and checks them there
 * against their manifests. Upload copies the listed files, then the manifest last, and hands over
 * to Verify; Verify compares the remote listing with the remote manifest and streams files without
 * a stored digest through a bounded Pipe into the local hasher. List finds a site's sets by their
 * manifests, Prune purges all but the newest, and Fetch downloads into a hidden folder, verifies
 * it and renames it into place. offsiteError rewords each rclone error while keeping its cancel,
 * deadline and not-found flags.
 */
#include "offsite/offsite.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "runner/transport.hpp"

namespace sitewarden::offsite {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kPipeLimit = 1 << 20;
// A copy left half made is removed even after a cancel, but not for long.
constexpr auto kCleanupTimeout = 20s;

// Builds the stats callback for one transfer: each figure goes to progress when set, and a text
// line goes to r.Out at most once every two seconds.
StatsFunc reporter(const Runner& r, const ProgressFunc& progress, std::string set, std::string direction) {
    // Held by pointer so every copy of the callback shares one throttle.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [r, progress, set, direction, last](const Stats& s) {
        if (progress) progress(Transfer{set, direction, s});
        auto now = std::chrono::steady_clock::now();
        if (!r.Out || now - *last < 2s) return;
        *last = now;
        // rclone's first figures come before it has measured a rate.
        std::string rate = s.rate > 0 ? ", " + runner::humanBytes(static_cast<std::int64_t>(s.rate)) + "/s" : "";
        r.Out("  " + direction + " " + set + ": " + runner::humanBytes(s.bytes) + " of " +
              runner::humanBytes(s.totalBytes) + rate + "\n");
    };
}

// writing is passed to personWords with the error; the flags are copied so callers can still tell
// a cancel, a timeout or a missing folder from other failures.
Error offsiteError(std::string_view what, const Error& e, bool writing = false) {
    Error out(std::string(what) + ": " + personWords(e, writing));
    if (e.canceled()) out.setCanceled();
    if (e.deadlineExceeded()) out.setDeadlineExceeded();
    if (missing(e)) out.setNotFound();
    return out;
}

Result<backup::Manifest> remoteManifest(const ContextPtr& ctx, const Destination& d, const std::string& set) {
    // A missing, unreadable or unparsable manifest is an error, which List and Upload treat as no
    // complete set in that folder.
    auto text = rclone(ctx, {.operands = {"cat", d.child(set + "/" + backup::kManifestName)}});
    if (!text) return fail(offsiteError("read the manifest of " + set + " on the destination", text.error()));
    auto m = backup::parseManifest(*text);
    if (!m) return failWrap("the manifest of " + set + " on the destination", m.error());
    return m;
}

// Our own manifest still names only plain files of the set folder.
Status checkFileNames(const backup::Manifest& m) {
    // Each name must pass checkSetName, so no slash, backslash, leading dot or control character
    // can point the file list outside the set folder; the manifest itself may not be listed, since
    // it is sent separately.
    for (const auto& f : m.files)
        if (auto st = checkSetName(f.name); !st || f.name == backup::kManifestName)
            return fail("the manifest lists " + quote(f.name) + ", which is not a file of a set");
    return {};
}

// One name per line, the form rclone's --files-from-raw reads from standard input.
std::string fileList(const backup::Manifest& m, bool withManifest) {
    std::string list;
    for (const auto& f : m.files) list += f.name + "\n";
    if (withManifest) list += std::string(backup::kManifestName) + "\n";
    return list;
}

// Hands rclone's output from the thread that runs it to the hasher.
class Pipe {
public:
    // Blocks while a mebibyte or more is queued, so a slow hasher slows rclone instead of memory
    // growing; the check comes before the append, so one chunk may take the total past the limit.
    void push(std::string_view chunk) {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return closed_ || queued_ < kPipeLimit; });
        // After close the chunk is dropped, which lets the reader thread finish once the hasher
        // has stopped reading.
        if (closed_) return;
        chunks_.emplace_back(chunk);
        queued_ += chunk.size();
        ready_.notify_one();
    }
    void end(std::optional<Error> error) {
        std::lock_guard lock(mu_);
        ended_ = true;
        error_ = std::move(error);
        ready_.notify_all();
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        room_.notify_all();
    }
    // Copies at most size bytes from the front chunk only, keeping offset_ into it; a chunk is
    // freed and room signalled once fully read.
    Result<size_t> pull(char* buf, size_t size) {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return ended_ || !chunks_.empty(); });
        // Reached only once ended and drained: 0 means a clean end, otherwise the stored error.
        if (chunks_.empty()) {
            if (error_) return fail(*error_);
            return size_t{0};
        }
        std::string& front = chunks_.front();
        size_t n = std::min(size, front.size() - offset_);
        std::memcpy(buf, front.data() + offset_, n);
        offset_ += n;
        if (offset_ == front.size()) {
            queued_ -= front.size();
            chunks_.pop_front();
            offset_ = 0;
            room_.notify_one();
        }
        return n;
    }

private:
    std::mutex mu_;  // guards everything below
    std::condition_variable ready_, room_;
    std::deque<std::string> chunks_;
    size_t offset_ = 0, queued_ = 0;
    bool ended_ = false, closed_ = false;
    std::optional<Error> error_;
};

// The file read back through `rclone cat` and checked as the local verify does.
backup::FileCheck streamCheck(const ContextPtr& ctx, const std::string& remoteFile, const backup::File& entry,
                              const StatsFunc& stats) {
    auto pipe = std::make_shared<Pipe>();
    auto child = Context::withCancel(ctx);
    // The thread captures by reference and is joined before return, so the locals it uses outlive
    // it.
    std::thread reader([&] {
        auto got = rclone(child, {.operands = {"cat", remoteFile},
                                  .out = [pipe](std::string_view c) { pipe->push(c); },
                                  .stats = stats});
        pipe->end(got ? std::nullopt : std::optional<Error>(offsiteError("read back", got.error())));
    });
    backup::FileCheck check = backup::verifyStream(entry, [pipe](char* buf, size_t size) { return pipe->pull(buf, size); });
    // The order matters: close frees a push waiting for room, cancel stops rclone when the check
    // ended early, and only then can join return.
    pipe->close();
    child->cancel();
    reader.join();
    return check;
}

struct RemoteFile {
    std::int64_t bytes = 0;
    std::string sha256;  // empty where the destination keeps none
};

// The files of the copy with their sizes and, where the destination has
// them, SHA-256 digests, in one listing.
Result<std::map<std::string, RemoteFile>> remoteFiles(const ContextPtr& ctx, const std::string& remote) {
    // The first listing asks for SHA-256 digests; if it fails for any reason but a missing folder
    // or a cancel, a plain listing is tried.
    auto out = rclone(ctx, {.flags = {"--files-only", "--hash-type=sha256"}, .operands = {"lsjson", remote}});
    if (!out && !missing(out.error()) && !out.error().canceled())
        out = rclone(ctx, {.flags = {"--files-only"}, .operands = {"lsjson", remote}});
    if (!out) return fail(offsiteError("list the copy", out.error()));
    auto doc = decodeAll(*out);
    if (!doc || !doc->is_array()) return fail("list the copy: rclone gave no listing");
    static const RE2 hex("[0-9a-f]{64}");
    std::map<std::string, RemoteFile> files;
    for (const auto& item : *doc) {
        // Items without a string name or a numeric size are skipped, so Verify counts those files
        // as missing.
        if (!item.is_object() || !item.value("Name", Json()).is_string() || !item.value("Size", Json()).is_number())
            continue;
        RemoteFile f{item["Size"].get<std::int64_t>(), ""};
        const Json hashes = item.value("Hashes", Json());
        if (hashes.is_object() && hashes.value("sha256", Json()).is_string()) {
            std::string h = toLower(hashes["sha256"].get<std::string>());
            // A digest that is not 64 hex digits after lowercasing is dropped, which sends the
            // file to the stream check.
            if (RE2::FullMatch(h, hex)) f.sha256 = h;
        }
        files[item["Name"].get<std::string>()] = f;
    }
    return files;
}

Status restrictModes(const std::string& dir) {
    std::error_code ec;
    // Only the folder's direct entries and the folder itself are changed: folders to 0700, files
    // to 0600.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600) != 0)
            return fail(pathError("chmod", e.path().string(), errno));
    }
    if (ec) return fail(Error("read " + dir + ": " + ec.message()));
    if (::chmod(dir.c_str(), 0700) != 0) return fail(pathError("chmod", dir, errno));
    return {};
}

}  // namespace

Status Test(const ContextPtr& ctx, const Destination& d) {
    // Checks the destination in four steps, each failing with its own message: make the folder,
    // list it, write a probe file through rcat, and delete the probe.
    if (auto st = rclone(ctx, {.operands = {"mkdir", d.text()}}); !st)
        return fail(offsiteError("Could not open " + d.text(), st.error()));
    if (auto st = rclone(ctx, {.flags = {"--max-depth=1"}, .operands = {"lsf", d.text()}}); !st)
        return fail(offsiteError("Could not list " + d.text(), st.error()));
    std::string probe = ".vantor-probe-" + TRY(randomHex(8));
    if (auto st = rclone(ctx, {.operands = {"rcat", d.child(probe)}, .input = Input::text("probe\n")}); !st)
        return fail(offsiteError("Could not write to " + d.text(), st.error(), true));
    if (auto st = rclone(ctx, {.operands = {"deletefile", d.child(probe)}}); !st)
        return fail(offsiteError("Wrote to " + d.text() + " but could not remove the probe file " + probe, st.error()));
    return {};
}

Result<backup::Verification> Upload(const Runner& r, const ContextPtr& ctx, const Destination& d,
                                    const std::string& setDirIn, const ProgressFunc& progress) {
    const std::string setDir = TRY(absPath(setDirIn));
    const std::string set = baseName(setDir);
    TRY(checkSetName(set));
    backup::Manifest m = TRY_WRAP("read the set", backup::ReadManifest(setDir));
    TRY(checkFileNames(m));
    const std::string remote = d.child(set);

    r.status("Copying " + set + " to " + d.text());
    // A copy already complete there is kept whatever happens to this one.
    bool hadCopy = static_cast<bool>(remoteManifest(ctx, d, set));
    // --files-from-raw=- takes the list from standard input and --no-traverse spares rclone a
    // listing of the destination; the manifest is left out of this list.
    auto copied = rclone(ctx, {.flags = {"--files-from-raw=-", "--no-traverse"},
                               .operands = {"copy", setDir, remote},
                               .input = Input::text(fileList(m, false)),
                               .stats = reporter(r, progress, set, "upload")});
    // The manifest goes last: a folder that has it holds the whole set.
    if (copied)
        copied = rclone(ctx, {.operands = {"copyto", joinPath(setDir, backup::kManifestName),
                                           remote + "/" + backup::kManifestName}});
    if (!copied) {
        // The purge gets its own context limited to kCleanupTimeout instead of ctx, so it still
        // runs after a cancel; its result is ignored.
        if (!hadCopy) (void)rclone(Context::withTimeout(nullptr, kCleanupTimeout), {.operands = {"purge", remote}});
        return fail(offsiteError("Could not copy " + set + " to " + d.text(), copied.error(), true));
    }
    r.done("Copied " + set + " to " + d.text());
    return Verify(r, ctx, d, set, progress);
}

Result<backup::Verification> Verify(const Runner& r, const ContextPtr& ctx, const Destination& d,
                                    const std::string& set, const ProgressFunc& progress) {
    // Verify reads the manifest stored on the destination, so it needs no local set.
    TRY(checkSetName(set));
    r.status("Verifying the copy of " + set + " on " + d.text());
    const std::string remote = d.child(set);
    backup::Manifest m = TRY(remoteManifest(ctx, d, set));
    TRY(checkFileNames(m));
    auto files = TRY(remoteFiles(ctx, remote));
    StatsFunc stats = reporter(r, progress, set, "verify");

    backup::Verification v;
    for (const auto& f : m.files) {
        // Each file is checked in turn: present, same size, then the listed digest when the
        // destination has one, else a full read back.
        backup::FileCheck c{f.name, false, ""};
        auto there = files.find(f.name);
        if (there == files.end()) {
            c.problem = "missing on the destination";
        } else if (there->second.bytes != f.bytes) {
            c.problem = "size " + std::to_string(there->second.bytes) + " bytes, expected " + std::to_string(f.bytes);
        } else if (!there->second.sha256.empty()) {
            c.ok = there->second.sha256 == toLower(f.sha256);
            if (!c.ok) c.problem = "SHA-256 does not match the manifest";
        } else {
            c = streamCheck(ctx, remote + "/" + f.name, f, stats);
            // A cancel during the stream check ends the verify with an error instead of a result.
            TRY(ctx->check());
        }
        v.files.push_back(std::move(c));
    }
    // What restoring this scope needs must be listed, as the local verify demands.
    std::vector<std::string> required;
    if (backup::scopeIncludesFiles(m.scope)) required.push_back(backup::archiveNameForScope(m.scope));
    if (backup::scopeIncludesDatabase(m.scope)) required.push_back(backup::kDatabaseName);
    for (const auto& name : required)
        if (std::none_of(m.files.begin(), m.files.end(), [&](const backup::File& f) { return f.name == name; }))
            v.files.push_back({name, false, "not listed in the manifest"});
    // A set with nothing to check never verifies, even though no file failed.
    v.ok = !v.files.empty() &&
           std::all_of(v.files.begin(), v.files.end(), [](const backup::FileCheck& c) { return c.ok; });
    if (v.ok) r.done("The copy of " + set + " is intact");
    return v;
}

Json toJson(const RemoteSet& s) {
    Json j = Json::object();
    j["name"] = s.name;
    j["site"] = s.manifest.site;
    j["scope"] = s.manifest.scope;
    j["created_at"] = s.manifest.createdAt.rfc3339();
    j["bytes"] = s.bytes;
    return j;
}

Result<std::vector<RemoteSet>> List(const ContextPtr& ctx, const Destination& d, const std::string& site) {
    // The include filter keeps only a manifest directly inside a top-level folder, so each line
    // reads as the folder name, a slash and the manifest name.
    auto out = rclone(ctx, {.flags = {"-R", "--max-depth=2", "--files-only",
                                      std::string("--include=/*/") + backup::kManifestName},
                            .operands = {"lsf", d.text()}});
    if (!out) {
        if (missing(out.error())) return std::vector<RemoteSet>{};
        return fail(offsiteError("Could not list " + d.text(), out.error()));
    }
    // A set name is the site with special characters quoted, a dash, groups of two, two and four
    // digits, an underscore, then three two-digit groups joined by dashes.
    const RE2 setName("^" + RE2::QuoteMeta(site) + R"(-\d{2}-\d{2}-\d{4}_\d{2}-\d{2}-\d{2}$)");
    const std::string suffix = std::string("/") + backup::kManifestName;
    std::vector<RemoteSet> sets;
    std::string_view rest = *out;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.size() <= suffix.size() || line.substr(line.size() - suffix.size()) != suffix) continue;
        std::string name(line.substr(0, line.size() - suffix.size()));
        if (!RE2::FullMatch(name, setName)) continue;
        auto m = remoteManifest(ctx, d, name);
        if (!m) {
            // An unreadable manifest skips the folder unless the context was cancelled, which ends
            // the listing with an error.
            TRY(ctx->check());
            continue;  // half written or not ours: not a set
        }
        // The folder name alone is not relied on; the manifest must name the same site.
        if (m->site != site) continue;
        RemoteSet s{name, std::move(*m), 0};
        for (const auto& f : s.manifest.files) s.bytes += f.bytes;
        sets.push_back(std::move(s));
    }
    // Newest first by creation time, ties broken by name descending, which is the order Prune
    // relies on.
    std::sort(sets.begin(), sets.end(), [](const RemoteSet& a, const RemoteSet& b) {
        if (a.manifest.createdAt != b.manifest.createdAt) return a.manifest.createdAt > b.manifest.createdAt;
        return a.name > b.name;
    });
    return sets;
}

Result<std::string> Fetch(const Runner& r, const ContextPtr& ctx, const Destination& d, const std::string& set,
                          const std::string& backupDir, const ProgressFunc& progress) {
    TRY(checkSetName(set));
    const std::string target = joinPath(backupDir, set);
    // An existing set is never overwritten; this is checked again just before the rename.
    if (fileExists(target)) return fail(set + " is already in the backup folder");
    backup::Manifest m = TRY(remoteManifest(ctx, d, set));
    TRY(checkFileNames(m));

    TRY(mkdirAll(backupDir, 0700));
    // Hidden until verified, so neither the list nor the clean-up of
    // abandoned sets sees it half made.
    const std::string tmp = joinPath(backupDir, ".vantor-fetch-" + TRY(randomHex(8)));
    TRY(mkdirAll(tmp, 0700));
    // Removes the temporary folder on every early return; clearing path after the rename keeps the
    // moved set.
    struct Remove {
        std::string path;
        ~Remove() {
            if (path.empty()) return;
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove{tmp};

    r.status("Bringing " + set + " back from " + d.text());
    auto copied = rclone(ctx, {.flags = {"--files-from-raw=-", "--no-traverse"},
                               .operands = {"copy", d.child(set), tmp},
                               .input = Input::text(fileList(m, true)),
                               .stats = reporter(r, progress, set, "download")});
    if (!copied) return fail(offsiteError("Could not bring " + set + " back", copied.error()));
    // Tightened to owner-only access right after the download, whatever modes rclone created.
    TRY(restrictModes(tmp));
    // The check uses the manifest downloaded into the folder, not the one read from the
    // destination earlier.
    backup::Manifest local = TRY_WRAP("the fetched set", backup::ReadManifest(tmp));
    backup::Verification v = backup::verifySet(tmp, local);
    if (!v.ok) return fail("The copy of " + set + " on " + d.text() + " is damaged: " + backup::firstProblem(v));
    TRY(ctx->check());
    // rename() would replace an empty folder made meanwhile; refuse that too.
    if (fileExists(target)) return fail(set + " is already in the backup folder");
    if (std::rename(tmp.c_str(), target.c_str()) != 0) return fail(pathError("rename", tmp, errno));
    remove.path.clear();
    r.done("Brought " + set + " back and verified it");
    return target;
}

Result<std::vector<std::string>> Prune(const ContextPtr& ctx, const Destination& d, const std::string& site,
                                       int keep) {
    std::vector<std::string> removed;
    if (keep < 1) return removed;
    auto sets = TRY(List(ctx, d, site));
    // With the newest first, indices from keep onward are the older sets; with keep 3 and five
    // sets, the fourth and fifth are purged.
    for (size_t i = static_cast<size_t>(keep); i < sets.size(); ++i) {
        if (auto st = rclone(ctx, {.operands = {"purge", d.child(sets[i].name)}}); !st)
            return fail(offsiteError("Could not remove " + sets[i].name + " from " + d.text(), st.error()));
        removed.push_back(sets[i].name);
    }
    return removed;
}

}  // namespace sitewarden::offsite
