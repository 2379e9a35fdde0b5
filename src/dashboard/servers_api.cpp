// The servers routes: one step of setting up a server per route, so a
// failure names its step, and the listings of the person's SSH setup.
#include <chrono>

#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "sshsetup/blocks.hpp"
#include "sshsetup/hostkeys.hpp"
#include "sshsetup/install.hpp"
#include "sshsetup/keys.hpp"
#include "sshsetup/listing.hpp"

namespace sitewarden::dashboard {

namespace ss = sshsetup;
using namespace std::chrono_literals;

namespace {

// Fields of a server step's JSON body; any field missing from the body keeps its default, empty or
// port 0.
struct ServerRequest {
    std::string alias, hostname, user;
    int port = 0;
    std::string identity, fingerprint, password;

    // The alias, hostname and user are trimmed, so every step sees the same target however the
    // client padded them; the port is passed through as given.
    ss::Target target() const { return {trimSpace(alias), trimSpace(hostname), trimSpace(user), port}; }
    std::string expandedIdentity() const { return expandDashboardHome(trimSpace(identity)); }
};

Result<ServerRequest> readServerRequest(const Request& req) {
    // Bodies over 8192 bytes are refused before any JSON decoding.
    if (req.body.size() > 8192) return fail("http: request body too large");
    Json body = TRY(decodeBody(req));
    ServerRequest r;
    // A JSON null body yields a request with every field at its default.
    if (body.is_null()) return r;
    FieldReader f(body);
    f.get("alias", r.alias).get("hostname", r.hostname).get("user", r.user).get("port", r.port);
    f.get("identity", r.identity).get("fingerprint", r.fingerprint).get("password", r.password);
    // The reader's status is checked once, after all seven fields are read, so any bad field fails
    // the whole request.
    TRY(f.status());
    return r;
}

// The step's own context: bounded by its time limit and by the server's life.
struct Step {
    // op is declared before ctx, so it is constructed first and ctx can be derived from its
    // context.
    Step(Server& s, std::chrono::seconds limit) : op(s), ctx(Context::withTimeout(op.context(), limit)) {}
    Server::Operation op;
    ContextPtr ctx;
};

// The manager and body of a POST step; false once the error answer is written.
bool beginStep(const Request& req, Response& res, ss::Manager& mgr, ServerRequest& body) {
    // The checks run in this order: method, then manager, then body. A wrong method is answered
    // before any manager is built.
    if (req.method != "POST") {
        methodNotAllowed(res);
        return false;
    }
    auto m = ss::New();
    if (!m) {
        writeError(res, m.error(), 500);
        return false;
    }
    auto b = readServerRequest(req);
    if (!b) {
        writeError(res, b.error(), 400);
        return false;
    }
    // The outputs are assigned only after every check has passed, so on false the caller's manager
    // and body are left untouched.
    mgr = std::move(*m);
    body = std::move(*b);
    return true;
}

}  // namespace

void Server::handleServers(const Request& req, Response& res) {
    auto mgr = ss::New();
    if (req.method != "GET" && req.method != "DELETE") return methodNotAllowed(res);
    if (!mgr) return writeError(res, mgr.error(), 500);
    if (req.method == "GET") {
        auto hosts = ss::readSSHConfig(*mgr);
        auto managed = ss::Managed(*mgr);
        Json list = Json::array();
        // A config that cannot be read gives an empty list rather than an error. When the managed
        // set cannot be read, every entry reports managed as false.
        if (hosts) {
            for (const auto& h : *hosts) {
                Json j = toJson(h);
                j["managed"] = managed && managed->count(h.Alias) > 0;
                list.push_back(std::move(j));
            }
        }
        return writeJSON(res, Json{{"servers", list}, {"configPath", mgr->ConfigPath()}});
    }
    // Any method reaching here is DELETE; the alias comes from the query string, trimmed.
    std::string alias = trimSpace(req.query("alias"));
    if (alias.empty()) return writeError(res, "name the server to remove", 400);
    auto managed = ss::Managed(*mgr);
    if (!managed) return writeError(res, managed.error(), 500);
    // Only aliases in the managed set may be removed; any other alias gets 400 and a message
    // pointing to the config file.
    if (!managed->count(alias))
        return writeError(res,
                          "that entry was not written by Sitewarden, so it is not removed from here. Edit "
                          "~/.ssh/config directly if you meant to delete it",
                          400);
    if (auto removed = ss::Remove(*mgr, alias); !removed) return writeError(res, removed.error(), 500);
    writeJSON(res, Json{{"status", "removed"}});
}

void Server::handleServerScan(const Request& req, Response& res) {
    ss::Manager m;
    ServerRequest b;
    if (!beginStep(req, res, m, b)) return;
    Step step(*this, 20s);
    auto key = ss::Scan(m, step.ctx, b.target());
    if (!key) return writeError(res, key.error(), 400);
    writeJSON(res, Json{{"hostKey", toJson(*key)}});
}

void Server::handleServerTrust(const Request& req, Response& res) {
    ss::Manager m;
    ServerRequest b;
    if (!beginStep(req, res, m, b)) return;
    Step step(*this, 20s);
    auto key = ss::TrustFingerprint(m, step.ctx, b.fingerprint, b.target());
    if (!key) return writeError(res, key.error(), 400);
    writeJSON(res, Json{{"hostKey", toJson(*key)}, {"status", "trusted"}});
}

void Server::handleServerKey(const Request& req, Response& res) {
    ss::Manager m;
    ServerRequest b;
    if (!beginStep(req, res, m, b)) return;
    ss::Target target = b.target();
    // The target is checked before the step starts, so a bad target fails before any key is made
    // and before the time limit begins.
    if (auto ok = ss::checkTarget(target); !ok) return writeError(res, ok.error(), 400);
    Step step(*this, 30s);
    // The key comment carries the alias when one is given: alias "web" gives "vantor-web", while
    // an empty alias gives plain "vantor".
    std::string comment = target.Alias.empty() ? "vantor" : "vantor-" + target.Alias;
    auto key = ss::EnsureKey(m, step.ctx, b.expandedIdentity(), comment);
    if (!key) return writeError(res, key.error(), 400);
    writeJSON(res, Json{{"key", toJson(*key)}, {"copyCommand", ss::CopyCommand(target, *key)}});
}

void Server::handleServerInstall(const Request& req, Response& res) {
    ss::Manager m;
    ServerRequest b;
    if (!beginStep(req, res, m, b)) return;
    ss::Target target = b.target();
    if (auto ok = ss::checkTarget(target); !ok) return writeError(res, ok.error(), 400);
    Step step(*this, 45s);
    // Here the comment is always plain "vantor", whatever the alias; the key and install share one
    // 45-second context.
    auto key = ss::EnsureKey(m, step.ctx, b.expandedIdentity(), "vantor");
    if (!key) return writeError(res, key.error(), 400);
    // The password lives in this request only.
    auto result = ss::InstallKey(m, step.ctx, b.password, target, *key);
    // The password is overwritten with zero bytes right after the install and before its result is
    // checked, so it is cleared on success and failure alike.
    std::fill(b.password.begin(), b.password.end(), '\0');
    if (!result) return writeError(res, result.error(), 400);
    writeJSON(res, Json{{"result", toJson(*result)}, {"key", toJson(*key)},
                        {"copyCommand", ss::CopyCommand(target, *key)}});
}

void Server::handleServerTest(const Request& req, Response& res) {
    ss::Manager m;
    ServerRequest b;
    if (!beginStep(req, res, m, b)) return;
    Step step(*this, 30s);
    auto ok = ss::TestLogin(m, step.ctx, b.expandedIdentity(), b.target());
    // A failed login is still a JSON answer, with ok false and the error text as detail, rather
    // than an error status.
    if (!ok) return writeJSON(res, Json{{"ok", false}, {"detail", ok.error().text()}});
    writeJSON(res, Json{{"ok", true}, {"detail", "Logged in and ran a command successfully."}});
}

void Server::handleServerSave(const Request& req, Response& res) {
    ss::Manager m;
    ServerRequest b;
    if (!beginStep(req, res, m, b)) return;
    // Save gets no context or time limit. It takes the trimmed fields directly rather than through
    // target(), and the identity path is not expanded.
    auto saved = ss::Save(m, trimSpace(b.alias), trimSpace(b.hostname), trimSpace(b.user), b.port,
                          trimSpace(b.identity));
    // A name already in use answers 409; any other failure answers 400.
    if (!saved) return writeError(res, saved.error(), ss::isNameInUse(saved.error()) ? 409 : 400);
    writeJSON(res, Json{{"status", "saved"}, {"configPath", m.ConfigPath()}});
}

void Server::handleSSHHosts(const Request& req, Response& res) {
    if (req.method != "GET") return methodNotAllowed(res);
    auto mgr = ss::New();
    if (!mgr) return writeError(res, mgr.error(), 500);
    Json list = Json::array();
    if (auto hosts = ss::readSSHConfig(*mgr))
        for (const auto& h : *hosts) list.push_back(toJson(h));
    writeJSON(res, Json{{"hosts", list}});
}

void Server::handleSSHKeys(const Request& req, Response& res) {
    if (req.method != "GET") return methodNotAllowed(res);
    auto mgr = ss::New();
    if (!mgr) return writeError(res, mgr.error(), 500);
    Json list = Json::array();
    for (const auto& k : ss::findSSHKeys(*mgr)) list.push_back(toJson(k));
    writeJSON(res, Json{{"keys", list}});
}

}  // namespace sitewarden::dashboard
