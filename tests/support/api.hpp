// Calling a handler the way the adapters do.
#pragma once

#include <string>

#include "core/http.hpp"

namespace sitewarden::test {

// `target` is a path with an optional "?query".
inline http::Response call(http::Handler& handler, const std::string& method, const std::string& target,
                           const std::string& body = "") {
    http::Request req;
    req.method = method;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    req.body = body;
    http::Response res;
    handler.serve(req, res);
    return res;
}

}  // namespace sitewarden::test
