// Off-site copies of backup sets through rclone: testing a destination,
// copying a set there and verifying the copy, listing a site's sets on it,
// bringing one back, and keeping only the newest there. None of these
// changes the local set a copy is made from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/format.hpp"
#include "backup/verify.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "offsite/destination.hpp"
#include "offsite/rclone.hpp"
#include "runner/runner.hpp"

namespace sitewarden::offsite {

using runner::Runner;

// A transfer as it runs, for the operation's status.
struct Transfer {
    std::string set;
    std::string direction;  // "upload", "verify" or "download"
    Stats stats;
};
using ProgressFunc = std::function<void(const Transfer&)>;

// Lists the destination (making its folder when missing), writes a small
// probe file and removes it again. The error is in a person's words.
Status Test(const ContextPtr& ctx, const Destination& d);

// Copies the set folder to "<destination>/<set name>/", the manifest last,
// then verifies the copy. A failed copy removes what it left there unless
// a complete copy was there before.
Result<backup::Verification> Upload(const Runner& r, const ContextPtr& ctx, const Destination& d,
                                    const std::string& setDir, const ProgressFunc& progress = {});

// Every file the copy's manifest lists: its size and SHA-256, from the
// destination's own SHA-256 when it has one, else read back and hashed
// here. A copy without a readable manifest is an error.
Result<backup::Verification> Verify(const Runner& r, const ContextPtr& ctx, const Destination& d,
                                    const std::string& setName, const ProgressFunc& progress = {});

struct RemoteSet {
    std::string name;
    backup::Manifest manifest;
    std::int64_t bytes = 0;  // the files the manifest lists
};
// {"name", "site", "scope", "created_at", "bytes"}
Json toJson(const RemoteSet& s);

// The complete sets of `site` on the destination, newest first: folders
// named like a set of the site that hold a manifest naming it. An empty
// or missing destination folder gives none.
Result<std::vector<RemoteSet>> List(const ContextPtr& ctx, const Destination& d, const std::string& site);

// Brings the set into `backupDir`: downloaded into a hidden folder there,
// verified against its manifest, and only then renamed into place. Gives
// the set's folder. Refuses a set already in `backupDir`.
Result<std::string> Fetch(const Runner& r, const ContextPtr& ctx, const Destination& d,
                          const std::string& setName, const std::string& backupDir,
                          const ProgressFunc& progress = {});

// Removes the oldest complete sets of `site` beyond `keep` (by the time
// in their manifests); gives their names.
Result<std::vector<std::string>> Prune(const ContextPtr& ctx, const Destination& d, const std::string& site,
                                       int keep);

}  // namespace sitewarden::offsite
