/*
 * Reads and writes the settings and records documents in the store folder. readDocument treats a
 * missing file as an empty object, so missing settings mean copies are off and missing records
 * mean there are none. writeDocument creates the folder with mode 0700 and atomically replaces the
 * file with mode 0600. saveRecord and forgetRecords take the lock file and then load, change and
 * rewrite the whole records document, so concurrent updates to different sets do not overwrite
 * each other.
 */
#include "offsite/settings.hpp"

#include "core/files.hpp"
#include "core/lock.hpp"

namespace sitewarden::offsite {

namespace {

constexpr const char* kRecordsLock = "offsite-sets.lock";

Result<Json> readDocument(const std::string& path) {
    auto text = readFile(path);
    if (!text) {
        // Only a not-found file becomes an empty document; any other read error is returned.
        if (text.error().notFound()) return Json::object();
        return fail(text.error());
    }
    auto doc = decodeAll(*text);
    if (!doc) return failWrap("parse " + path, doc.error());
    // Valid JSON that is an array or a scalar is refused.
    if (!doc->is_object()) return fail("parse " + path + ": not a JSON object");
    return *doc;
}

Status writeDocument(const std::string& dir, const std::string& name, const Json& doc) {
    TRY(mkdirAll(dir, 0700));
    return writeFileAtomic(joinPath(dir, name), dumpJson(doc, 2) + "\n", 0600);
}

Result<Record> recordFromJson(const Json& j) {
    Record r;
    std::string at;
    FieldReader fr(j, "record");
    fr.get("destination", r.destination).get("present", r.present).get("verified", r.verified);
    fr.get("at", at).get("error", r.error);
    TRY(fr.status());
    // An empty "at" leaves the default Time; any other value must be RFC 3339, or the whole record
    // fails.
    if (!at.empty()) r.at = TRY(Time::parseRFC3339(at));
    return r;
}

Result<Records> recordsFromJson(const Json& doc) {
    Records all;
    // One malformed record fails the whole load instead of being skipped.
    for (const auto& [set, value] : doc.items()) all[set] = TRY(recordFromJson(value));
    return all;
}

Json recordsToJson(const Records& all) {
    Json doc = Json::object();
    for (const auto& [set, r] : all) doc[set] = toJson(r);
    return doc;
}

}  // namespace

Result<Settings> loadSettings(const std::string& storeDir) {
    Json doc = TRY(readDocument(joinPath(storeDir, kSettingsName)));
    Settings s;
    FieldReader fr(doc, "offsite");
    fr.get("destination", s.destination);
    TRY(fr.status());
    return s;
}

Status saveSettings(const std::string& storeDir, const Settings& s) {
    Json doc = Json::object();
    doc["destination"] = s.destination;
    return writeDocument(storeDir, kSettingsName, doc);
}

Json toJson(const Record& r) {
    Json j = Json::object();
    j["destination"] = r.destination;
    j["present"] = r.present;
    j["verified"] = r.verified;
    j["at"] = r.at.rfc3339();
    j["error"] = r.error;
    return j;
}

Result<Records> loadRecords(const std::string& storeDir) {
    return recordsFromJson(TRY(readDocument(joinPath(storeDir, kRecordsName))));
}

Status saveRecord(const std::string& storeDir, const std::string& set, const Record& r) {
    TRY(mkdirAll(storeDir, 0700));
    // The lock is held in a local for the whole read-modify-write, so no other writer can slip in
    // between the load and the write.
    FileLock lock = TRY(FileLock::acquire(joinPath(storeDir, kRecordsLock)));
    Records all = TRY(loadRecords(storeDir));
    all[set] = r;
    return writeDocument(storeDir, kRecordsName, recordsToJson(all));
}

Status forgetRecords(const std::string& storeDir, const std::function<bool(const std::string&)>& keep) {
    TRY(mkdirAll(storeDir, 0700));
    FileLock lock = TRY(FileLock::acquire(joinPath(storeDir, kRecordsLock)));
    Records all = TRY(loadRecords(storeDir));
    size_t before = all.size();
    std::erase_if(all, [&](const auto& item) { return !keep(item.first); });
    // When nothing was dropped, the file is not rewritten.
    if (all.size() == before) return {};
    return writeDocument(storeDir, kRecordsName, recordsToJson(all));
}

Record recordFor(const Records& all, const std::string& set, const std::string& destination) {
    auto it = all.find(set);
    // With no record, or one made for another destination, the result is a fresh record for this
    // destination with present and verified both false.
    if (it == all.end() || it->second.destination != destination) return Record{.destination = destination};
    return it->second;
}

}  // namespace sitewarden::offsite
