/*
 * Checks one backup set against its manifest by reading each listed file once through a counting
 * wrapper that feeds both a SHA-256 digest and a byte total. A gzip reader layered on that same
 * wrapper checks the content: tar archives are walked header by header through libarchive, and the
 * database dump is scanned for its final completion line. After the content check, any bytes still
 * unread are drained through the wrapper, so size and digest always cover the whole file.
 * verifySet resolves each manifest name inside the set folder, adds entries for files the scope
 * needs but the manifest omits, and folds every FileCheck into one flag that firstProblem and
 * toJson report.
 */
#include "backup/verify.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>
#include <optional>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::backup {

namespace {

// Read buffer size for every loop here: 64 KiB.
constexpr size_t kChunk = 1 << 16;
// Bytes of decompressed dump kept for the completion check; the final line must fall within
// roughly the last this many bytes once trailing blanks are removed.
constexpr size_t kDumpTail = 4096;
// Prefix the last non-blank line of the dump must start with.
constexpr std::string_view kDumpCompleted = "-- Dump completed";

// The size test comes first, so substr never gets a position past the end.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Decompresses the whole stream; zlib checks the CRC and the length of every member.
Status drainGzip(GzipReader& gz) {
    std::string buf(kChunk, '\0');
    for (;;) {
        // TRY returns any gzip failure, including a CRC or length mismatch; zero bytes means the
        // stream ended cleanly.
        size_t n = TRY(gz.read(buf.data(), buf.size()));
        if (n == 0) return {};
    }
}

// State shared with the libarchive callback: the gzip reader to pull from, the chunk whose bytes
// libarchive uses until the next callback, and the gzip error kept so it can be reported instead
// of libarchive's own text.
struct TarFeed {
    GzipReader* gz;
    std::string buf = std::string(kChunk, '\0');
    std::optional<Error> error;  // the gzip failure behind a failed read
};

// Returns a pointer into feed->buf that stays valid until the next call; 0 means end of data and
// -1 an error, with the gzip error stored in the feed and copied into the archive's error text.
la_ssize_t tarRead(struct archive* a, void* data, const void** out) {
    auto* feed = static_cast<TarFeed*>(data);
    auto n = feed->gz->read(feed->buf.data(), feed->buf.size());
    if (!n) {
        feed->error = n.error();
        // "%s" keeps any '%' in the error text from being taken as a format directive.
        archive_set_error(a, EIO, "%s", n.error().text().c_str());
        return -1;
    }
    *out = feed->buf.data();
    return static_cast<la_ssize_t>(*n);
}

// Every header and every member's data; a warning counts as damage, since
// libarchive warns about a bad header checksum and then searches past it.
Status walkTar(GzipReader& gz) {
    TarFeed feed{&gz};
    // Owns the handle, so archive_read_free runs on every return path.
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    // Only the tar format is enabled and no compression filter, because tarRead already hands over
    // decompressed bytes.
    archive_read_support_format_tar(a.get());
    if (archive_read_open(a.get(), &feed, nullptr, tarRead, nullptr) != ARCHIVE_OK) {
        if (feed.error) return fail(*feed.error);
        return fail(std::string("tar: ") + archive_error_string(a.get()));
    }
    // A recorded gzip failure wins over libarchive's message, so a decompression fault is reported
    // as itself and not as the tar error it caused.
    auto problem = [&](const char* what) -> Status {
        if (feed.error) return fail(*feed.error);
        const char* text = archive_error_string(a.get());
        return fail(std::string("tar: ") + what + (text ? std::string(": ") + text : std::string()));
    };
    long members = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Any code other than ARCHIVE_OK fails, ARCHIVE_WARN included; failing on the first header
        // suggests the stream is not tar at all, hence the different wording.
        if (rc != ARCHIVE_OK) return problem(members == 0 ? "no valid header" : "damaged header");
        ++members;
        // Skipping still pulls the member's bytes through tarRead, so damage inside member data is
        // caught as well.
        if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return problem("damaged member data");
    }
    // A tar that holds only its end marker is rejected.
    if (members == 0) return fail("tar: the archive holds no members");
    // What follows the end marker still belongs to the gzip stream and its trailer.
    return drainGzip(gz);
}

// Decompresses the dump to its end while keeping only a bounded tail, then tests the last
// non-blank line.
Status checkDump(GzipReader& gz) {
    std::string buf(kChunk, '\0'), tail;
    for (;;) {
        size_t n = TRY(gz.read(buf.data(), buf.size()));
        if (n == 0) break;
        tail.append(buf.data(), n);
        // The tail is trimmed only once it passes twice kDumpTail, and then back to the last
        // kDumpTail bytes; with 64 KiB chunks every append passes 8192 bytes and trims back to
        // 4096.
        if (tail.size() > 2 * kDumpTail) tail.erase(0, tail.size() - kDumpTail);
    }
    std::string_view rest = tail;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
    // The last line is whatever follows the final '\n', or the whole rest when there is none:
    // "...\n-- Dump completed on x" gives "-- Dump completed on x"; an empty dump gives an empty
    // line and fails.
    std::string_view last = rest.substr(rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1);
    if (last.substr(0, kDumpCompleted.size()) != kDumpCompleted)
        return fail("the dump does not end with the dump tool's completion line; it is incomplete");
    return {};
}

// The returned function holds `file` by reference, so the reader must outlive it; verifySet uses
// it only within one verifyStream call.
ByteSource fileSource(FileReader& file) {
    return [&file](char* buf, size_t size) -> Result<size_t> {
        std::string chunk = TRY(file.read(size));
        // Relies on file.read(size) returning at most `size` bytes, so the copy stays inside the
        // caller's buffer.
        std::memcpy(buf, chunk.data(), chunk.size());
        return chunk.size();
    };
}

}  // namespace

Json toJson(const Verification& v) {
    Json files = Json::array();
    for (const auto& f : v.files) {
        Json j = Json::object();
        j["name"] = f.name;
        j["ok"] = f.ok;
        // Written even when empty, so every file object carries all three keys.
        j["problem"] = f.problem;
        files.push_back(std::move(j));
    }
    Json j = Json::object();
    j["ok"] = v.ok;
    j["files"] = std::move(files);
    return j;
}

FileCheck verifyStream(const File& entry, const ByteSource& source) {
    FileCheck check{.name = entry.name};
    Sha256 digest;
    std::int64_t bytes = 0;
    std::optional<Error> readError;
    // Every byte, whether the gzip reader or the drain loop pulls it, passes through here exactly
    // once, so digest and count cover the file however far the content check got; the first read
    // failure is kept in readError.
    ByteSource counted = [&](char* buf, size_t size) -> Result<size_t> {
        auto n = source(buf, size);
        if (!n) {
            readError = n.error();
            return n;
        }
        digest.update(buf, *n);
        bytes += static_cast<std::int64_t>(*n);
        return n;
    };

    Status content;
    // Content checks are chosen by name: a ".tar.gz" suffix walks the tar, an exact kDatabaseName
    // checks the dump, and any other file is checked for size and digest only.
    const bool archive = endsWith(entry.name, ".tar.gz");
    const bool dump = entry.name == kDatabaseName;
    if (archive || dump) {
        GzipReader gz(counted);
        content = archive ? walkTar(gz) : checkDump(gz);
    }
    // The rest of the bytes, for the size and the digest.
    std::string buf(kChunk, '\0');
    // Reads the rest after a content check that stopped early, for instance at a damaged header,
    // so size and digest are still measured on the full file.
    while (!readError) {
        auto n = counted(buf.data(), buf.size());
        if (!n || *n == 0) break;
    }

    // Order of precedence: read failure, size, digest, then content, so a content complaint shows
    // only when the bytes match the manifest.
    if (readError) {
        // Uses the same wording verifySet gives a file it cannot find.
        check.problem = readError->notFound() ? "missing from the set folder" : "read: " + readError->text();
    } else if (bytes != entry.bytes) {
        check.problem = "size is " + std::to_string(bytes) + " bytes, the manifest says " + std::to_string(entry.bytes);
    } else if (digest.hexDigest() != entry.sha256) {
        check.problem = "SHA-256 digest does not match the manifest";
    } else if (!content) {
        check.problem = content.error().text();
    }
    check.ok = check.problem.empty();
    return check;
}

Verification verifySet(const std::string& setDir, const Manifest& m) {
    Verification v{.ok = true};
    std::vector<std::string> needed;
    // Names the manifest's scope requires, checked before the listed files so their entries come
    // first in v.files.
    if (scopeIncludesFiles(m.scope)) needed.push_back(archiveNameForScope(m.scope));
    if (scopeIncludesDatabase(m.scope)) needed.push_back(kDatabaseName);
    for (const auto& name : needed) {
        bool listed = false;
        for (const auto& f : m.files) listed = listed || f.name == name;
        if (!listed) v.files.push_back({.name = name, .ok = false, .problem = "not listed in the manifest"});
    }
    for (const auto& f : m.files) {
        // The manifest names files inside the set folder only.
        if (f.name.empty() || f.name != baseName(f.name) || f.name == "." || f.name == "..") {
            v.files.push_back({.name = f.name, .ok = false, .problem = "not a file name inside the set folder"});
            continue;
        }
        auto file = FileReader::open(joinPath(setDir, f.name));
        if (!file) {
            v.files.push_back({.name = f.name, .ok = false,
                               .problem = file.error().notFound() ? "missing from the set folder"
                                                                  : "open: " + file.error().text()});
            continue;
        }
        // `file` stays open in this scope for as long as verifyStream uses the reference
        // fileSource holds.
        v.files.push_back(verifyStream(f, fileSource(*file)));
    }
    for (const auto& f : v.files) v.ok = v.ok && f.ok;
    // A set with no entries at all fails, even when its scope needs nothing.
    if (v.files.empty()) v.ok = false;
    return v;
}

// Reports the first failing entry in v.files order, so a required file missing from the manifest
// is named before any listed file; returns empty exactly when v.ok would be true.
std::string firstProblem(const Verification& v) {
    for (const auto& f : v.files)
        if (!f.ok) return f.name + ": " + f.problem;
    if (v.files.empty()) return "the manifest lists no files";
    return {};
}

}  // namespace sitewarden::backup
