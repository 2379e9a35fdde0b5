// The desktop router: a few exact paths answered by the desktop itself
// ("/api/background", "/api/badge"), everything else passed to the API handler.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/http.hpp"

namespace sitewarden::dashboard {

class DesktopRouter final : public http::Handler {
public:
    using Route = std::function<void(const http::Request&, http::Response&)>;

    explicit DesktopRouter(http::Handler& next) : next_(next) {}

    // Register before the first request; the table is read-only afterwards.
    void handle(std::string path, Route route) { routes_[std::move(path)] = std::move(route); }

    void serve(const http::Request& req, http::Response& res) override {
        if (auto it = routes_.find(req.path); it != routes_.end()) return it->second(req, res);
        next_.serve(req, res);
    }

private:
    http::Handler& next_;
    std::map<std::string, Route> routes_;
};

}  // namespace sitewarden::dashboard
