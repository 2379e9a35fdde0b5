// Backup sets: scopes, where sets live and how they are named, and the
// manifest that lists each archive with its size and SHA-256 digest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace sitewarden::backup {

// One of "full", "content", "database", "content-db".
using Scope = std::string;

inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kDatabaseName = "database.sql.gz";
inline constexpr const char* kFullArchiveName = "public.tar.gz";
inline constexpr const char* kContentArchiveName = "wp-content.tar.gz";

Result<Scope> ParseScope(std::string_view text);
bool scopeIncludesFiles(std::string_view scope);
bool scopeIncludesDatabase(std::string_view scope);
std::string archiveNameForScope(std::string_view scope);
std::string archiveRelForScope(std::string_view scope);

struct File {
    std::string name;
    std::string sha256;
    std::int64_t bytes = 0;
};

struct Manifest {
    int version = 1;
    std::string site;
    std::string scope;  // as stored, not normalised
    std::string source;
    Time createdAt;
    std::vector<std::string> excludes;
    std::string tablePrefix;
    std::vector<File> files;
};

Json toJson(const File& f);
Json toJson(const Manifest& m);

// "VANTOR_BACKUPS" when set, else ~/Backups/vantor.
Result<std::string> DefaultOutputDir();

// "<site>-DD-MM-YYYY_HH-MM-SS", the time shown in Europe/Amsterdam.
std::string backupDirName(std::string_view siteName, const Time& t);

// The manifest entry for one file: its base name, digest and size.
Result<File> inspect(const std::string& path);

// Reads and validates "manifest.json" of a set folder.
Result<Manifest> ReadManifest(const std::string& setDir);
// The same checks for a manifest's text read from elsewhere.
Result<Manifest> parseManifest(std::string_view text);

// The archives needed to restore `scope` are listed and match on disk.
Status verifyManifestFiles(const std::string& setDir, std::string_view scope, const Manifest& m);

// Writes "manifest.json" into the set folder (0600, replaced atomically).
Status writeManifest(const std::string& setDir, const Manifest& m);

}  // namespace sitewarden::backup
