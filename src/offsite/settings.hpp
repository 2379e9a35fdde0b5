// What the program keeps about off-site copies, beside the site store:
// "offsite.json" (the destination; empty means off) and "offsite-sets.json"
// (each set's copy: present, verified, when, the last error). Both are
// replaced atomically (0600); changes to the records are serialised by a
// lock file beside them, across processes too.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace sitewarden::offsite {

inline constexpr const char* kSettingsName = "offsite.json";
inline constexpr const char* kRecordsName = "offsite-sets.json";

struct Settings {
    std::string destination;  // "remote:path"; empty: copies are off
    bool on() const { return !destination.empty(); }
};

// A missing file is the default: off.
Result<Settings> loadSettings(const std::string& storeDir);
Status saveSettings(const std::string& storeDir, const Settings& s);

struct Record {
    std::string destination{};  // where the copy was made
    bool present = false;     // complete on the destination (its manifest is there)
    bool verified = false;    // every file's size and SHA-256 matched the manifest
    Time at{};                // when this was last found out
    std::string error{};      // the last failure, empty when none
};
// {"destination", "present", "verified", "at", "error"}
Json toJson(const Record& r);

using Records = std::map<std::string, Record>;  // by set name

// Missing file: no records.
Result<Records> loadRecords(const std::string& storeDir);
// Replaces the record of `set`.
Status saveRecord(const std::string& storeDir, const std::string& set, const Record& r);
// Drops the records of sets no longer anywhere (`keep` says which stay).
Status forgetRecords(const std::string& storeDir, const std::function<bool(const std::string& set)>& keep);

// The record of `set` as it holds for `destination`: a record made for
// another destination says nothing about this one.
Record recordFor(const Records& all, const std::string& set, const std::string& destination);

}  // namespace sitewarden::offsite
