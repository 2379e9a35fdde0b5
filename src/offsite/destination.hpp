// Where off-site copies go: an rclone remote of the person's own rclone
// configuration and a path inside it, and the set names placed under it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace sitewarden::offsite {

struct Destination {
    std::string remote;  // a section name of the rclone configuration
    std::string path;    // inside the remote, without a trailing slash; may be empty

    // "remote:path", what rclone takes as one argument.
    std::string text() const;
    // "remote:path/name".
    std::string child(std::string_view name) const;
};

// "name:path" only. Refused: a missing or empty remote name, a name rclone
// would read as an option, a path on this computer, rclone's on-the-fly
// remotes (":backend,...:") and connection strings ("name,key=value:"),
// which would let the text carry settings of its own, control characters
// and ".." steps.
Result<Destination> parseDestination(std::string_view text);

// One folder name under a destination: a set's name as made here.
Status checkSetName(std::string_view name);

}  // namespace sitewarden::offsite
