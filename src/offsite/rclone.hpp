// Running rclone: the person's own configuration ($RCLONE_CONFIG or rclone's
// default), flags that make a dead destination fail within about a minute,
// operands after "--", and error texts cleaned of anything secret.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace sitewarden::offsite {

// rclone's own figures for a running transfer.
struct Stats {
    std::int64_t bytes = 0;
    std::int64_t totalBytes = 0;
    double rate = 0;  // bytes per second
};
using StatsFunc = std::function<void(const Stats&)>;

struct RcloneCall {
    std::vector<std::string> flags;     // ours only, never a person's text
    // The command ("copy"), then its remotes, paths and names, given after "--".
    std::vector<std::string> operands;
    Input input{};
    OutputSink out{};   // standard output as it arrives; else captured
    StatsFunc stats{};  // asks rclone for its figures every second
};

// Standard output when `out` is absent. The error is the cleaned last
// error rclone reported; exitStatus() is rclone's (3: folder not found,
// 4: file not found).
Result<std::string> rclone(const ContextPtr& ctx, const RcloneCall& call);

// Whether the failure says the file or folder is not there.
bool missing(const Error& e);

// "user:password@" of URLs and query strings dropped.
std::string scrubSecrets(std::string_view text);

// A failure in the words a person uses: what went wrong, then rclone's text.
// `writing`: the failure came from a write, where a server that has no
// place for the file (rclone's read-only WebDAV answers 404, or 409 for
// its folder) refuses it.
std::string personWords(const Error& e, bool writing = false);

}  // namespace sitewarden::offsite
