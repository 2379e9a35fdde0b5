// PHP's built-in web server on 127.0.0.1 for integration tests: it serves
// every file under its document root as it is and runs the ".php" ones,
// which makes it a strict judge of what a site leaks over HTTP.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::test {

class PhpServer {
public:
    // Serves `docroot` on `port` (0: a free one) and waits until it accepts
    // connections. A site whose address names the port can choose it first.
    static Result<std::unique_ptr<PhpServer>> start(const std::string& docroot, int port = 0);
    // Stops the server.
    ~PhpServer();
    PhpServer(const PhpServer&) = delete;
    PhpServer& operator=(const PhpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // What the server logged so far (one line per request, PHP's errors).
    std::string log() const;

private:
    PhpServer() = default;

    int port_ = 0;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace sitewarden::test
