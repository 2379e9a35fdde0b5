/*
 * Defines the backup set format: scope names and what each includes, the naming and default
 * location of set folders, and the JSON manifest. A manifest is built from entries that inspect()
 * takes from files on disk, written atomically, then read back and checked by parseManifest.
 * Before a restore, verifyManifestFiles compares size and digest for each archive the scope needs.
 */
#include "backup/format.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::backup {

Result<Scope> ParseScope(std::string_view text) {
    // Input is trimmed and lowercased, so " Content+DB " becomes "content-db". All four spellings
    // of the combined scope map to that one name.
    std::string s = toLower(trimSpace(text));
    if (s == "full" || s == "content" || s == "database") return s;
    if (s == "content-db" || s == "content+db" || s == "content-database" || s == "content_database")
        return Scope("content-db");
    return fail("scope must be content, database, full, or content-db");
}

// Only "database" leaves out a file archive.
bool scopeIncludesFiles(std::string_view scope) {
    return scope == "content" || scope == "full" || scope == "content-db";
}

bool scopeIncludesDatabase(std::string_view scope) {
    return scope == "database" || scope == "full" || scope == "content-db";
}

std::string archiveNameForScope(std::string_view scope) {
    return scope == "full" ? kFullArchiveName : kContentArchiveName;
}

// The path given to tar relative to the site root: the whole root for "full", else only
// wp-content.
std::string archiveRelForScope(std::string_view scope) { return scope == "full" ? "." : "wp-content"; }

Json toJson(const File& f) {
    Json j = Json::object();
    j["name"] = f.name;
    j["sha256"] = f.sha256;
    j["bytes"] = f.bytes;
    return j;
}

Json toJson(const Manifest& m) {
    Json j = Json::object();
    j["version"] = m.version;
    j["site"] = m.site;
    j["scope"] = m.scope;
    j["source"] = m.source;
    j["created_at"] = m.createdAt.rfc3339();
    // Empty excludes and table prefix are left out of the JSON instead of being written as empty
    // values.
    if (!m.excludes.empty()) j["excludes"] = m.excludes;
    if (!m.tablePrefix.empty()) j["table_prefix"] = m.tablePrefix;
    Json files = Json::array();
    for (const auto& f : m.files) files.push_back(toJson(f));
    j["files"] = std::move(files);
    return j;
}

Result<std::string> DefaultOutputDir() {
    if (const char* env = std::getenv("VANTOR_BACKUPS")) {
        std::string dir = trimSpace(env);
        // A VANTOR_BACKUPS value that is blank after trimming counts as unset.
        if (!dir.empty()) return dir;
    }
    std::string home = TRY(homeDir());
    return joinPath(joinPath(home, "Backups"), "vantor");
}

std::string backupDirName(std::string_view siteName, const Time& t) {
    // The civil time in Europe/Amsterdam is formatted day first, with two-digit fields and a
    // four-digit year, separated from the site name by a dash.
    Civil c = t.amsterdam().civil();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "-%02d-%02d-%04d_%02d-%02d-%02d", c.day, c.month, c.year, c.hour, c.minute,
                  c.second);
    return std::string(siteName) + stamp;
}

Result<File> inspect(const std::string& path) {
    FileDigest d = TRY(sha256File(path));
    // The name is the base name only, so manifest entries are relative to the set folder.
    return File{baseName(path), d.sha256, static_cast<std::int64_t>(d.bytes)};
}

static Result<Manifest> manifestFromJson(const Json& j) {
    Manifest m;
    m.version = 0;  // a manifest without "version" is not version 1
    std::string createdAt;
    FieldReader r(j, "manifest");
    r.get("version", m.version).get("site", m.site).get("scope", m.scope).get("source", m.source);
    r.get("created_at", createdAt).get("excludes", m.excludes).get("table_prefix", m.tablePrefix);
    // Each element of "files" is read with its own FieldReader, so an error names the
    // manifest.files field.
    r.get("files", [&](const Json& v) -> Status {
        if (!v.is_array())
            return fail("json: cannot unmarshal " + jsonTypeName(v) + " into field \"manifest.files\" of type list");
        for (const auto& item : v) {
            File f;
            FieldReader fr(item, "manifest.files");
            fr.get("name", f.name).get("sha256", f.sha256).get("bytes", f.bytes);
            TRY(fr.status());
            m.files.push_back(std::move(f));
        }
        return {};
    });
    TRY(r.status());
    // A missing or empty created_at keeps the default Time; a present one must parse as RFC 3339.
    if (!createdAt.empty()) m.createdAt = TRY(Time::parseRFC3339(createdAt));
    return m;
}

Result<Manifest> ReadManifest(const std::string& setDir) {
    auto text = readFile(joinPath(setDir, kManifestName));
    if (!text) return failWrap("read manifest", text.error());
    return parseManifest(*text);
}

Result<Manifest> parseManifest(std::string_view text) {
    auto doc = decodeAll(text);
    if (!doc) return failWrap("parse manifest", doc.error());
    auto parsed = manifestFromJson(*doc);
    if (!parsed) return failWrap("parse manifest", parsed.error());
    Manifest m = std::move(*parsed);
    // Checked after parsing, so a manifest with no version field (read as 0) is rejected here.
    if (m.version != 1) return fail("unsupported manifest version " + std::to_string(m.version));
    if (m.site.empty()) return fail("manifest is missing site name");
    // The scope is only checked here; the stored spelling stays in the Manifest.
    if (auto sc = ParseScope(m.scope); !sc) return failWrap("manifest scope", sc.error());
    return m;
}

Status verifyManifestFiles(const std::string& setDir, std::string_view scope, const Manifest& m) {
    std::vector<std::string> required;
    // The list depends on the requested scope, not the set's own, so a "full" set used for a
    // database restore needs only the dump. Files listed but not required are not checked.
    if (scopeIncludesFiles(scope)) required.push_back(archiveNameForScope(scope));
    if (scopeIncludesDatabase(scope)) required.push_back(kDatabaseName);
    for (const auto& name : required) {
        const File* entry = nullptr;
        for (const auto& f : m.files)
            if (f.name == name) { entry = &f; break; }
        if (!entry) return fail("manifest is missing " + name);
        auto got = inspect(joinPath(setDir, name));
        if (!got) return failWrap("inspect " + name, got.error());
        // Both size and digest must match the entry; the first entry with that name is the one
        // used.
        if (got->bytes != entry->bytes || got->sha256 != entry->sha256)
            return fail(name + " failed checksum verification");
    }
    return {};
}

Status writeManifest(const std::string& setDir, const Manifest& m) {
    // Indented by two spaces with a trailing newline.
    return writeFileAtomic(joinPath(setDir, kManifestName), dumpJson(toJson(m), 2) + "\n", 0600);
}

}  // namespace sitewarden::backup
