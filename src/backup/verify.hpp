// Verifying a backup set without restoring it: every file is read again and
// compared with its manifest entry, every archive is decompressed to its end
// and walked as tar, and the dump must end with the dump tool's last line.
#pragma once

#include <string>
#include <vector>

#include "backup/format.hpp"
#include "core/gzip.hpp"
#include "core/json.hpp"

namespace sitewarden::backup {

struct FileCheck {
    std::string name;
    bool ok = false;
    std::string problem;  // empty when ok
};

struct Verification {
    bool ok = false;
    std::vector<FileCheck> files;
};

// {"ok", "files": [{"name", "ok", "problem"}]}
Json toJson(const Verification& v);

// One file of a set, read once from `source` to its end (a file on disk or
// a copy streamed from elsewhere): size and SHA-256 against `entry`, then
// its content by its name (".tar.gz" archives, "database.sql.gz").
FileCheck verifyStream(const File& entry, const ByteSource& source);

// Every file the manifest lists, and any file its scope needs that the
// manifest leaves out, in the set folder.
Verification verifySet(const std::string& setDir, const Manifest& m);

// "name: problem" of the first damaged file, or empty.
std::string firstProblem(const Verification& v);

}  // namespace sitewarden::backup
