// The history log: one JSON line per event in "history.jsonl", bounded in size.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace sitewarden::history {

struct Event {
    Time At;
    std::string Site;
    std::string Kind;
    std::string Message;
    bool OK = false;
    std::string Source;  // "user" or "schedule"
};

Json toJson(const Event& e);
Result<Event> eventFromJson(const Json& j);

// "history.jsonl" beside the store's "config.json".
std::string DefaultPath(const std::string& storePath);

// The scope label used in event messages ("Full", "Content + DB", ...).
std::string scopeLabel(std::string_view scope);

class Log {
public:
    explicit Log(std::string path, int maxEvents = 0);

    const std::string& Path() const { return path_; }

    // Adds one event (the current time when At is zero), then trims the file
    // to the newest max() events.
    Status Append(Event e);
    // All readable events, newest first.
    Result<std::vector<Event>> Events();
    // Removes the file; a missing file is not an error.
    Status Clear();

    int max() const { return maxEvents_ > 0 ? maxEvents_ : 2000; }

private:
    Status trimLocked();
    Result<size_t> countLinesLocked();
    Result<std::vector<Event>> readLocked();

    std::string path_;
    int maxEvents_;
    // Guards every operation on the file within this process. Another
    // process (a headless pass) is kept out by an advisory lock on
    // "history.lock" beside the file, so its appends survive our trims.
    std::mutex mu_;
};

}  // namespace sitewarden::history
