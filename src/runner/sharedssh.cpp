#include "runner/sharedssh.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/command.hpp"
#include "core/files.hpp"
#include "runner/transport.hpp"

namespace sitewarden::runner {

struct SharedConnection::Master {
    ContextPtr ctx;
    std::thread thread;
    std::atomic<bool> ended{false};
};

namespace {

// A socket path has about a hundred bytes, and ssh adds a suffix of its
// own while it sets the socket up; a long $TMPDIR (macOS has one) would
// make the master run without its socket.
std::string socketParent() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp && std::string_view(tmp).size() <= 48) return tmp;
    return "/tmp";
}

bool isSocket(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::unique_ptr<SharedConnection> SharedConnection::open(const ContextPtr& ctx, const config::Site& site,
                                                         std::chrono::milliseconds wait) {
    std::unique_ptr<SharedConnection> conn(new SharedConnection());
    if (!site.Remote() || ctx->done()) return conn;

    std::string tmpl = joinPath(socketParent(), "sitewarden-ssh-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return conn;
    conn->dir_ = tmpl;
    std::string socket = joinPath(tmpl, "s");

    auto master = std::make_shared<Master>();
    master->ctx = Context::withCancel(ctx);
    Command cmd{.args = {"ssh"}};
    for (auto& a : sshMasterArgs(site, socket)) cmd.args.push_back(std::move(a));
    master->thread = std::thread([cmd = std::move(cmd), master = master.get()] {
        (void)cmd.run(master->ctx);
        master->ended = true;
    });
    conn->master_ = master;

    // ssh binds its socket only once it is logged in.
    auto until = std::chrono::steady_clock::now() + wait;
    while (!isSocket(socket)) {
        if (master->ended || std::chrono::steady_clock::now() >= until ||
            master->ctx->waitFor(std::chrono::milliseconds(5)))
            return conn;
    }
    conn->socket_ = socket;
    return conn;
}

SharedConnection::~SharedConnection() {
    if (master_) {
        master_->ctx->cancel();
        if (master_->thread.joinable()) master_->thread.join();
    }
    if (!dir_.empty()) {
        // A killed master leaves its socket behind.
        ::unlink(joinPath(dir_, "s").c_str());
        ::rmdir(dir_.c_str());
    }
}

Runner SharedConnection::through(Runner r) const {
    r.SSHControl = socket_;
    return r;
}

}  // namespace sitewarden::runner
