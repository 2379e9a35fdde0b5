// Finding the backup sets in the backup folder.
//
// Sets never change once their manifest is written, and the web client asks
// for the whole list after every action, so parsed manifests are kept and
// reused while the manifest file is provably the same file (device, inode,
// size, modification and change times).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/format.hpp"
#include "core/error.hpp"

namespace sitewarden::dashboard {

// One backup set found on disk, as listed by the state answer.
struct BackupInfo {
    std::string name;
    std::string path;
    backup::Manifest manifest;
};
Json toJson(const BackupInfo& b);

struct ListedSet {
    BackupInfo info;
    std::string json;  // toJson(info), serialised once
};

class ManifestCache {
public:
    // Every valid set in `dir`, newest first (folder order among equal times).
    // A missing folder is an empty list.
    Result<std::vector<std::shared_ptr<const ListedSet>>> list(const std::string& dir);

private:
    struct Key {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtimeNs = 0;
        long long ctimeNs = 0;
        bool operator==(const Key&) const = default;
    };
    struct Slot {
        Key key;
        std::shared_ptr<const ListedSet> set;  // null: not a valid set
    };

    std::mutex mu_;  // guards slots_
    std::unordered_map<std::string, Slot> slots_;  // by set folder path
};

// Every valid set in the backup folder, newest first, and that folder.
Result<std::pair<std::vector<BackupInfo>, std::string>> listBackups();

}  // namespace sitewarden::dashboard
