// The site store: one JSON document, "config.json", read and replaced whole.
#pragma once

#include <functional>
#include <string>

#include "config/site.hpp"
#include "core/error.hpp"

namespace sitewarden::config {

// The default store path: "vantor/config.json" in the user's configuration folder.
Result<std::string> DefaultPath();

class Store {
public:
    // A store for `path`, or for DefaultPath() when it is empty. Touches no file.
    static Result<Store> New(const std::string& path);

    const std::string& Path() const { return path_; }
    // The folder that holds the store, the history log and the schedule lock.
    std::string Dir() const;

    // A missing file is an empty document, version 1.
    Result<Config> Load() const;
    // Replaces the file atomically (0600; a missing folder is made 0700).
    Status Save(const Config& c) const;

    // Load, change and save under an exclusive lock beside the store, so
    // that changes from other threads and processes are never lost. `change`
    // returns whether the document should be saved.
    Status Update(const std::function<Result<bool>(Config&)>& change) const;

private:
    explicit Store(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace sitewarden::config
