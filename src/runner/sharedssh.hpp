// One SSH connection for all the commands of one operation. Every ssh start
// costs a key exchange and a login, several round trips over the internet;
// a command sent through the shared connection only opens a session on it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/site.hpp"
#include "core/context.hpp"
#include "runner/runner.hpp"

namespace sitewarden::runner {

// Owns an `ssh` connection master, a child of this process that ends with
// the operation's context or with this object, and the private folder of
// its control socket. Thread-safe once opened: it is only read.
class SharedConnection {
public:
    // Opens the connection of a remote site and waits until it is logged
    // in. For any other site, or when the master cannot log in (or takes
    // longer than `wait`), the object shares nothing: each command then
    // connects on its own and reports its own failure.
    static std::unique_ptr<SharedConnection> open(const ContextPtr& ctx, const config::Site& site,
                                                  std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Ends the master (its sessions with it) and removes the socket folder.
    ~SharedConnection();
    SharedConnection(const SharedConnection&) = delete;
    SharedConnection& operator=(const SharedConnection&) = delete;

    // The control socket; empty when nothing is shared.
    const std::string& socket() const { return socket_; }
    // `r` with its WP-CLI commands sent through this connection.
    Runner through(Runner r) const;

private:
    struct Master;
    SharedConnection() = default;

    std::string dir_, socket_;
    std::shared_ptr<Master> master_;
};

}  // namespace sitewarden::runner
