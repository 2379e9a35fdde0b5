// sitewarden-serve: the dashboard handler on a loopback HTTP port, guarded by a token.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <httplib.h>

#include "agent/agent.hpp"
#include "config/store.hpp"
#include "core/appdata.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "dashboard/desktop_router.hpp"
#include "dashboard/desktop_routes.hpp"
#include "dashboard/server.hpp"
#include "history/log.hpp"
#include "scheduler/scheduler.hpp"

namespace sw = sitewarden;

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kCookieName = "sitewarden_token";
// Idle keep-alive connections hold a worker each, and a handler may run for minutes.
constexpr size_t kWorkers = 16;
constexpr size_t kFileChunk = 64 * 1024;

struct Options {
    int port = 0;  // 0: any free port
    std::string token;
    bool schedule = false;
};

void usage() {
    std::fputs("usage: sitewarden-serve [--port N] [--token T] [--schedule]\n", stderr);
}

// The parsed options; an exit status when the program should end instead.
std::variant<Options, int> parseArgs(int argc, char** argv) {
    Options opt;
    std::optional<std::string> token;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--") && arg.size() > 2) arg.remove_prefix(1);  // -flag and --flag alike
        std::string_view name = arg, value;
        bool hasValue = false;
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) {
                std::fprintf(stderr, "flag needs an argument: %s\n", argv[i]);
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (name == "-h" || name == "-help") {
            usage();
            return 0;
        } else if (name == "-port") {
            if (!takeValue()) return (usage(), 2);
            int port = -1;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
                std::fprintf(stderr, "invalid port %s\n", std::string(value).c_str());
                return (usage(), 2);
            }
            opt.port = port;
        } else if (name == "-token") {
            if (!takeValue()) return (usage(), 2);
            if (value.empty()) {
                std::fputs("the token must not be empty\n", stderr);
                return (usage(), 2);
            }
            token = std::string(value);
        } else if (name == "-schedule" && !hasValue) {
            opt.schedule = true;
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return (usage(), 2);
        }
    }
    if (token) {
        opt.token = *token;
    } else if (const char* env = std::getenv("SITEWARDEN_TOKEN"); env && *env) {
        opt.token = env;
    } else {
        auto hex = sw::randomHex(16);
        if (!hex) {
            sw::logLine("token: " + hex.error().text());
            return 1;
        }
        opt.token = *hex;
    }
    return opt;
}

// The value of cookie `name` in a Cookie header, if present.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
    for (const auto& part : sw::split(header, ';')) {
        std::string pair = sw::trimSpace(part);
        auto eq = pair.find('=');
        if (eq == std::string::npos || std::string_view(pair).substr(0, eq) != name) continue;
        std::string value = pair.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

// Refuses requests from other pages or other names of this address, and
// requests without the token, before the dashboard sees them.
class Guard {
public:
    Guard(std::string token, int port)
        : token_(std::move(token)),
          hosts_{std::string(kHost) + ":" + std::to_string(port), "localhost:" + std::to_string(port)},
          origins_{"http://" + hosts_[0], "http://" + hosts_[1]} {}

    const std::string& token() const { return token_; }

    // Fills `res` with the refusal and returns false when the request may not pass.
    bool admit(const httplib::Request& req, sw::http::Response& res) const {
        if (req.has_header("Host")) {
            std::string host = sw::toLower(sw::trimSpace(req.get_header_value("Host")));
            if (host != hosts_[0] && host != hosts_[1]) {
                sw::dashboard::writeError(res, "forbidden host " + sw::quote(host), 403);
                return false;
            }
        }
        if (req.has_header("Origin")) {
            std::string origin = sw::toLower(sw::trimSpace(req.get_header_value("Origin")));
            if (origin != origins_[0] && origin != origins_[1]) {
                sw::dashboard::writeError(res, "forbidden origin " + sw::quote(origin), 403);
                return false;
            }
        }
        if (tokenInQuery(req)) return true;
        for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
            auto v = cookieValue(req.get_header_value("Cookie", i), kCookieName);
            if (v && matches(*v)) return true;
        }
        for (size_t i = 0, n = req.get_header_value_count("Authorization"); i < n; ++i) {
            std::string auth = sw::trimSpace(req.get_header_value("Authorization", i));
            if (auth.size() > 7 && sw::toLower(auth.substr(0, 7)) == "bearer " &&
                matches(sw::trimSpace(auth.substr(7))))
                return true;
        }
        sw::dashboard::writeError(res, "missing or wrong token", 401);
        return false;
    }

    // The query carries the right token; the answer then sets the cookie.
    bool tokenInQuery(const httplib::Request& req) const {
        std::string_view target = req.target;
        auto q = target.find('?');
        if (q == std::string_view::npos) return false;
        for (const auto& [key, value] : sw::http::parseQuery(target.substr(q + 1)))
            if (key == "token" && matches(value)) return true;
        return false;
    }

private:
    bool matches(std::string_view candidate) const { return sw::constantTimeEqual(candidate, token_); }

    std::string token_;
    std::string hosts_[2];
    std::string origins_[2];
};

sw::http::Request toRequest(const httplib::Request& in) {
    sw::http::Request out;
    out.method = in.method;
    std::string_view target = in.target;
    auto q = target.find('?');
    out.path = sw::http::percentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
    for (const auto& [name, value] : in.headers) {
        // httplib files the peer's addresses among the headers.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue;
        auto [it, fresh] = out.headers.emplace(name, value);
        if (!fresh) it->second += (strcasecmp(name.c_str(), "Cookie") == 0 ? "; " : ", ") + value;
    }
    out.body = in.body;
    return out;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The length a HEAD answer announces without carrying the body.
std::optional<size_t> headLength(const sw::http::Response& in) {
    auto it = in.headers.find("Content-Length");
    if (in.file || !in.body.empty() || it == in.headers.end()) return std::nullopt;
    size_t n = 0;
    auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    if (ec != std::errc() || end != it->second.data() + it->second.size() || n == 0) return std::nullopt;
    return n;
}

void toResponse(const sw::http::Response& in, httplib::Response& out, bool head = false) {
    out.status = in.status;
    std::optional<size_t> announced = head ? headLength(in) : std::nullopt;
    bool provided = in.file || announced;
    std::string contentType;
    for (const auto& [name, value] : in.headers) {
        // httplib frames the body itself.
        if (strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Transfer-Encoding") == 0)
            continue;
        if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            contentType = value;
            if (provided) continue;  // set with the content provider
        }
        out.set_header(name, value);
    }
    if (contentType.empty()) contentType = "application/octet-stream";
    if (announced) {
        // httplib never asks a HEAD answer for its content, only for its length.
        out.set_content_provider(*announced, contentType, [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
    }
    if (!in.file) {
        out.body = in.body;
        return;
    }
    auto file = std::make_shared<Fd>();
    file->fd = ::open(in.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) {
        int err = errno;
        sw::logLine("open " + in.file->path + ": " + std::strerror(err));
        sw::http::Response failed;
        sw::dashboard::writeError(failed, "open " + in.file->path + ": " + std::strerror(err), 500);
        out = httplib::Response{};
        return toResponse(failed, out, head);
    }
    const std::uint64_t start = in.file->offset;
    out.set_content_provider(
        static_cast<size_t>(in.file->length), contentType,
        [file, start](size_t offset, size_t length, httplib::DataSink& sink) {
            std::vector<char> buf(std::min(length, kFileChunk));
            ssize_t n;
            do {
                n = ::pread(file->fd, buf.data(), buf.size(), static_cast<off_t>(start + offset));
            } while (n < 0 && errno == EINTR);
            // A file that shrank under us cannot honour the announced length.
            if (n <= 0) return false;
            return sink.write(buf.data(), static_cast<size_t>(n));
        });
}

// The one place where the scheduler loop joins the server. It runs beside
// the server on threads of the handler and ends when the handler is destroyed.
void startScheduler(sw::dashboard::Server& server, const sw::ContextPtr& loop) {
    auto sched = sw::scheduler::makeScheduler(server.store());
    server.setScheduler(sched);
    server.startBackground([sched, loop] { sched->Run(loop); });
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parseArgs(argc, argv);
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    Options opt = std::get<Options>(std::move(parsed));

    // One thread takes the stop signals with sigwait; every other thread,
    // httplib's workers included, inherits the blocked mask. A shell starts
    // background jobs with SIGINT ignored, and an ignored signal never reaches
    // sigwait, so a handler makes it deliverable again.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    for (int sig : {SIGINT, SIGTERM}) {
        sigaddset(&stopSignals, sig);
        sigaction(sig, &wake, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto store = sw::config::Store::New(std::getenv("VANTOR_CONFIG") ? std::getenv("VANTOR_CONFIG") : "");
    if (!store) {
        sw::logLine("config: " + store.error().text());
        return 1;
    }

    // The agent runs the application beside this program: it holds the pass.
    auto appDir = sw::appDataDir();
    auto agentPaths = appDir ? sw::agent::Resolve(*appDir) : std::unexpected(appDir.error());
    if (!agentPaths) {
        sw::logLine("background agent: " + agentPaths.error().text());
        return 1;
    }
    agentPaths->Program = sw::agent::programBeside(agentPaths->Program, "sitewarden");
    agentPaths->Env = sw::agent::passEnvironment(store->Path());

    httplib::Server svr;
    svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    svr.set_keep_alive_timeout(2);

    int port = opt.port;
    if (port == 0) {
        port = svr.bind_to_any_port(kHost);
        if (port < 0) {
            sw::logLine(std::string("listen on ") + kHost + ": no free port");
            return 1;
        }
    } else if (!svr.bind_to_port(kHost, port)) {
        sw::logLine(std::string("listen on ") + kHost + ":" + std::to_string(port) + ": " + std::strerror(errno));
        return 1;
    }

    auto history = std::make_shared<sw::history::Log>(sw::history::DefaultPath(store->Path()));
    auto api = std::make_unique<sw::dashboard::Server>(std::move(*store), history);
    // The same desktop routes as the window, so browsers see one API.
    auto server = std::make_unique<sw::dashboard::DesktopRouter>(*api);
    sw::dashboard::addDesktopRoutes(*server, *agentPaths);
    Guard guard(opt.token, port);

    // Checked before httplib reads the body, so refused clients cannot make it buffer one.
    svr.set_pre_routing_handler([&guard](const httplib::Request& req, httplib::Response& res) {
        sw::http::Response refusal;
        if (guard.admit(req, refusal)) return httplib::Server::HandlerResponse::Unhandled;
        toResponse(refusal, res);
        return httplib::Server::HandlerResponse::Handled;
    });

    auto serve = [&guard, &server](const httplib::Request& req, httplib::Response& res) {
        // The handler answers Range requests itself; httplib must not cut its
        // body again. Loopback gains nothing from compression, and httplib's
        // brotli takes seconds on a large state answer.
        auto& own = const_cast<httplib::Request&>(req);
        own.ranges.clear();
        own.headers.erase("Accept-Encoding");
        sw::http::Response out;
        try {
            server->serve(toRequest(req), out);
        } catch (const std::exception& e) {
            sw::logLine(std::string("serve ") + req.path + ": " + e.what());
            out = sw::http::Response{};
            sw::dashboard::writeError(out, e.what(), 500);
        }
        toResponse(out, res, req.method == "HEAD");
        if (guard.tokenInQuery(req))
            res.set_header("Set-Cookie",
                           std::string(kCookieName) + "=" + guard.token() + "; Path=/; HttpOnly; SameSite=Strict");
    };
    const std::string any = ".*";
    svr.Get(any, serve);
    svr.Post(any, serve);
    svr.Put(any, serve);
    svr.Patch(any, serve);
    svr.Delete(any, serve);
    svr.Options(any, serve);

    auto loop = sw::Context::withCancel(sw::Context::background());
    if (opt.schedule) startScheduler(*api, loop);

    std::printf("Sitewarden is serving on http://%s:%d/?token=%s\n", kHost, port, opt.token.c_str());
    std::fflush(stdout);

    std::atomic<bool> listening{true};
    std::thread stopper([&svr, &stopSignals, &listening, &api] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // Workers busy with a backup or restore would hold up the stop.
        api->cancelOperations();
        // stop() does nothing until the accept loop runs, so a signal that
        // comes early is repeated until the loop has seen it.
        while (listening) {
            svr.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    bool ok = svr.listen_after_bind();
    listening = false;
    if (!ok) {
        sw::logLine("server ended unexpectedly");
        ::kill(::getpid(), SIGTERM);  // wakes the stopper
    }
    stopper.join();
    loop->cancel();  // the handler waits for the loop when destroyed
    server.reset();
    return ok ? 0 : 1;
}
