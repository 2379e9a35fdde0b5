// Comparison of the site's files with the newest file backup of the site on
// this computer: files added, changed after the backup, and core files gone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format.hpp"
#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "malscan/report.hpp"

namespace sitewarden::malscan {

struct BaselineEntry {
    std::int64_t Size = 0;
    std::int64_t MTime = 0;  // Unix seconds
};
// By site-relative path, cleaned.
using FileMap = std::map<std::string, BaselineEntry>;

struct BaselineResult {
    std::vector<Finding> Findings;
    std::string Label;  // empty: the site has no file backup
};

Result<BaselineResult> scanBaseline(const ContextPtr& ctx, const config::Site& site);

struct LatestBackup {
    std::string Folder;  // empty when there is none
    backup::Manifest Manifest;
};
Result<LatestBackup> latestFileBackup(const std::string& siteName);

// Every regular file of a .tar.gz with its header's size and time.
Result<FileMap> readArchiveIndex(const std::string& archivePath);
// The site's files (under `prefix`, which is empty or "wp-content/").
Result<FileMap> listSiteFiles(const ContextPtr& ctx, const std::string& prefix, const config::Site& site);
Result<FileMap> parseSiteListing(std::string_view out, const std::string& prefix);

std::vector<Finding> diffAgainstBaseline(const FileMap& backupFiles, const FileMap& siteFiles,
                                         const std::string& prefix, const Time& backupCreatedAt);

// "512 B", "12 KB", "1.5 MB".
std::string sizeText(std::int64_t bytes);

}  // namespace sitewarden::malscan
