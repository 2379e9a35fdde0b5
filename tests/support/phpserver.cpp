/*
 * Starts PHP's built-in server as a ChildProcess with standard error going to a log file in a
 * private temporary folder, then polls the loopback port until it answers. log() reads that same
 * file back, and the destructor ends the child with SIGTERM, then SIGKILL after five seconds.
 */
#include "support/phpserver.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include "core/command.hpp"
#include "core/files.hpp"
#include "support/ports.hpp"

namespace sitewarden::test {

using namespace std::chrono_literals;

Result<std::unique_ptr<PhpServer>> PhpServer::start(const std::string& docroot, int port) {
    const std::string php = TRY_WRAP("start php -S", lookPath("php"));
    std::unique_ptr<PhpServer> s(new PhpServer());
    // unusedPort itself gives 0 when it could not bind a socket, which ends start here.
    s->port_ = port != 0 ? port : unusedPort();
    if (s->port_ == 0) return fail("start php -S: no free loopback port");
    s->dir_ = std::make_unique<TempDir>();
    // PHP's errors go to the server's log, never into a page. No opcode cache:
    // it would serve a wp-config.php changed within the last seconds as it was.
    const std::vector<std::string> env = environWith({});
    s->child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{php, "-d", "display_errors=0", "-d", "log_errors=1", "-d", "opcache.enable=0", "-S",
                                 "127.0.0.1:" + std::to_string(s->port_), "-t", docroot},
        env, (s->dir_->path() / "php-server.log").string());
    // Each 20 ms round probes the port first and then checks whether the child has already ended,
    // so a crashed server fails at once with its log instead of after the full 20 seconds.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (acceptsConnections(s->port_)) return s;
        if (s->child_->wait(0ms)) return fail("start php -S: it exited: " + s->log());
        std::this_thread::sleep_for(20ms);
    }
    return fail("start php -S: nothing listens on port " + std::to_string(s->port_) + ": " + s->log());
}

PhpServer::~PhpServer() {
    if (!child_) return;
    child_->signal(SIGTERM);
    if (!child_->wait(5s)) child_->signal(SIGKILL);
    child_.reset();
}

std::string PhpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string PhpServer::log() const {
    auto text = readFile((dir_->path() / "php-server.log").string());
    return text ? *text : std::string();
}

}  // namespace sitewarden::test
