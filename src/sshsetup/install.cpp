/*
 * Places a public key on a server over ssh using a password, and tests key login afterwards.
 * InstallKey needs the host key recorded already: it dials, checks the presented key with
 * hostKeyKnown, logs in with the password, runs the shell script from installScript and reads its
 * marker words to tell a new key from one already present. classifyAuthFailure turns each login
 * outcome into a result or a message. TestLogin runs the system ssh client, and
 * explainLoginFailure maps its output to advice.
 */
#include "sshsetup/install.hpp"

#include <chrono>

#include "core/command.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "sshsetup/hostkeys.hpp"
#include "sshsetup/knownhosts.hpp"
#include "sshsetup/session.hpp"

namespace sitewarden::sshsetup {

using namespace std::chrono_literals;

Json toJson(const InstallResult& r) {
    return Json{{"installed", r.Installed}, {"already_present", r.AlreadyPresent}, {"manual", r.Manual},
                {"detail", r.Detail}};
}

std::string installScript(const std::string& publicKey) {
    // The key is shell-quoted once and used both as the grep pattern and as the printf argument,
    // so it is matched and written exactly as given.
    std::string q = shellQuote(trimSpace(publicKey));
    const std::string file = "~/.ssh/authorized_keys";
    // grep -qxF matches whole lines literally, so an identical key is reported as already present
    // and not appended twice; set -e stops at the first failing step and gives a non-zero exit
    // status.
    return join({"set -e", "mkdir -p ~/.ssh", "chmod 700 ~/.ssh", "touch " + file, "chmod 600 " + file,
                 "if grep -qxF " + q + " " + file + "; then echo vantor-already-present; else " +
                     // A file without a final line break would glue the new key onto its last key.
                     "if [ -s " + file + " ] && [ -n \"$(tail -c 1 " + file + ")\" ]; then printf '\\n' >> " +
                     file + "; fi; printf '%s\\n' " + q + " >> " + file + "; echo vantor-installed; fi"},
                "; ");
}

Result<InstallResult> classifyAuthFailure(const AuthFailure& f) {
    // Checked first: InstallKey sets this flag before any password is sent.
    if (f.hostKeyMismatch)
        return fail("the server's identity does not match what was confirmed a moment ago. Nothing was sent");
    // A denial with no password method offered becomes a manual result rather than an error; a
    // denial after a password method was tried is reported as a refused password.
    if (f.denied && f.passwordMethodsTried.empty())
        return InstallResult{.Manual = true,
                             .Detail = "This server does not accept password logins, which is a good setting to "
                                       "have. Use one of the two manual routes below to place the key."};
    if (f.denied)
        return fail("the server refused that password. Check the username and password, or use the manual route "
                    "below if this server does not accept password logins");
    // Anything else carries the library's error, handshake failures included.
    return fail(Error::wrap("could not log in", f.cause));
}

// Keeps only the first line of the output; empty output falls back to the error text.
std::string firstLine(const std::string& output, const Error& error) {
    if (output.empty()) return error.text();
    return output.substr(0, output.find('\n'));
}

namespace {

// Password first, then keyboard-interactive with every prompt answered by
// the password. Filled in only with what the server said.
AuthFailure authenticate(Session& s, const std::string& password) {
    // Success returns an empty AuthFailure, a library error fills cause, and reaching the end
    // without success sets denied; passwordMethodsTried records which password-style methods the
    // server offered, which classifyAuthFailure relies on.
    AuthFailure f;
    ssh_session raw = s.raw();
    // The none method both detects a server that lets anyone in and makes the server send the list
    // of methods that ssh_userauth_list reads.
    int rc = ssh_userauth_none(raw, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return f;
    if (rc == SSH_AUTH_ERROR) {
        f.cause = s.lastError();
        return f;
    }
    int methods = ssh_userauth_list(raw, nullptr);
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        f.passwordMethodsTried.push_back("password");
        rc = ssh_userauth_password(raw, nullptr, password.c_str());
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_ERROR) {
            f.cause = s.lastError();
            return f;
        }
    }
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
        f.passwordMethodsTried.push_back("keyboard-interactive");
        rc = ssh_userauth_kbdint(raw, nullptr, nullptr);
        // Capped at 20 rounds, so a server that keeps asking cannot hold the loop; each round
        // answers every prompt with the password.
        for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 20; ++rounds) {
            int prompts = ssh_userauth_kbdint_getnprompts(raw);
            for (int i = 0; i < prompts; ++i) ssh_userauth_kbdint_setanswer(raw, static_cast<unsigned>(i), password.c_str());
            rc = ssh_userauth_kbdint(raw, nullptr, nullptr);
        }
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_ERROR) {
            f.cause = s.lastError();
            return f;
        }
    }
    f.denied = true;
    return f;
}

// An empty cause text counts as no error, so the empty value that authenticate returns on success
// passes.
bool failed(const AuthFailure& f) { return f.hostKeyMismatch || f.denied || !f.cause.text().empty(); }

// Runs one command on the connection; standard output and error together.
Result<std::string> runCommand(Session& s, const ContextPtr& ctx, const std::string& command, int& exitStatus) {
    ssh_channel ch = ssh_channel_new(s.raw());
    if (!ch) return fail(Error::wrap("connected, but could not start a session", s.lastError()));
    // Owns the channel from here, so every early return frees it.
    std::unique_ptr<ssh_channel_struct, decltype(&ssh_channel_free)> owned(ch, ssh_channel_free);
    if (ssh_channel_open_session(ch) != SSH_OK)
        return fail(Error::wrap("connected, but could not start a session", s.lastError()));
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK)
        return fail(Error::wrap("connected, but could not start a session", s.lastError()));
    std::string out;
    char buf[4096];
    // Waits up to 200 ms for standard output, then drains standard error without blocking,
    // appending both to one buffer, until the channel reaches end of file or the context is done.
    while (!ctx->done()) {
        int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 200);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        int e = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1);
        if (e > 0) out.append(buf, static_cast<size_t>(e));
        if (n == SSH_ERROR || e == SSH_ERROR) return fail(s.lastError());
        // Both reads must come back empty before leaving on end of file, so output that arrives
        // along with it is not lost.
        if (ssh_channel_is_eof(ch) && n == 0 && e <= 0) break;
    }
    // A cancelled context becomes its error here, and the partial output is dropped.
    TRY(ctx->check());
    ssh_channel_send_eof(ch);
    exitStatus = ssh_channel_get_exit_status(ch);
    ssh_channel_close(ch);
    return trimSpace(out);
}

}  // namespace

Result<InstallResult> InstallKey(const Manager& m, const ContextPtr& ctx, const std::string& password,
                                 const Target& target, const KeyPair& key) {
    if (trimSpace(target.User).empty()) return fail("fill in the username for the server first");
    if (trimSpace(key.Public).empty()) return fail("choose or create a key first");
    if (password.empty()) return fail("enter the server password to place the key");
    // A missing or unreadable known_hosts means no key was confirmed, so nothing is dialled.
    auto recorded = readFile(m.KnownHostsPath());
    if (!recorded) return fail("confirm the server's identity before placing the key");
    TRY(checkTarget(target));

    Session s;
    TRY(s.dial(ctx, target, 15s));
    std::vector<std::string> types;
    for (const auto& k : knownKeysFor(*recorded, target.knownHostsPattern()))
        if (!k.Revoked) types.push_back(k.Type);
    AuthFailure f;
    // A handshake failure goes through classifyAuthFailure with only cause set.
    if (auto shaken = s.handshake(trimSpace(target.User), hostKeyPreference(types), 15s); !shaken) {
        f.cause = shaken.error();
        return classifyAuthFailure(f);
    }
    // Strict checking: only a key recorded for this host is talked to.
    auto presented = s.serverKey();
    if (!presented) {
        f.cause = presented.error();
        return classifyAuthFailure(f);
    }
    auto known = hostKeyKnown(m, target, presented->Type, presented->Base64);
    // An error from hostKeyKnown (a revoked or different key) and a key that is not recorded are
    // both treated as a mismatch, so the password goes only to a server whose key is recorded.
    if (!known || !*known) {
        f.hostKeyMismatch = true;
        return classifyAuthFailure(f);
    }
    f = authenticate(s, password);
    if (failed(f)) return classifyAuthFailure(f);

    int status = -1;
    // status stays -1 if runCommand fails before it reads an exit status.
    auto out = runCommand(s, ctx, installScript(key.Public), status);
    if (!out) return fail("could not write the key on the server: " + out.error().text());
    if (status != 0)
        return fail("could not write the key on the server: " +
                    firstLine(*out, Error("exit status " + std::to_string(status))));
    // Decided by the marker words the script prints: a zero exit without the already-present word
    // counts as installed.
    if (out->find("vantor-already-present") != std::string::npos)
        return InstallResult{.AlreadyPresent = true,
                             .Detail = "This key was already on the server, so nothing was changed."};
    return InstallResult{.Installed = true, .Detail = "The key is on the server. No password is needed from now on."};
}

std::vector<std::string> loginArguments(const std::string& identity, const Target& target) {
    // BatchMode stops ssh from prompting for a password or passphrase, and
    // StrictHostKeyChecking=yes refuses a host that is not in known_hosts, so the test passes only
    // with a recorded host key and a working key.
    std::vector<std::string> args = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                     "-o", "ConnectTimeout=10"};
    std::string id = trimSpace(identity);
    if (!id.empty()) args.insert(args.end(), {"-i", id, "-o", "IdentitiesOnly=yes"});
    // Port 22, zero and negative ports are left to ssh's default.
    if (target.Port >= 1 && target.Port != 22) args.insert(args.end(), {"-p", std::to_string(target.Port)});
    // Nothing after the end of options is read as one.
    args.insert(args.end(), {"--", trimSpace(target.User) + "@" + target.Hostname, "true"});
    return args;
}

Status TestLogin(const Manager&, const ContextPtr& ctx, const std::string& identity, const Target& target) {
    if (trimSpace(target.User).empty()) return fail("fill in the username for the server first");
    TRY(checkTarget(target));
    auto out = combinedOutput(ctx, loginArguments(identity, target));
    // A non-zero exit or a run failure goes to explainLoginFailure together with the combined
    // output.
    if (out.ok()) return {};
    return fail(explainLoginFailure(out.out, out.status.error()));
}

std::string explainLoginFailure(const std::string& output, const Error& error) {
    std::string out = trimSpace(output);
    auto has = [&](std::string_view s) { return out.find(s) != std::string::npos; };
    // Checked in order against known ssh messages, and the first match wins; other non-empty
    // output gets the no-commands message, and empty output falls back to the run error.
    if (has("Host key verification failed"))
        return "The server's identity is not confirmed yet. Go back a step and confirm the fingerprint.";
    if (has("Permission denied"))
        return "The server refused the key. It is usually the username, or the key not being placed yet.";
    if (has("Connection refused"))
        return "Nothing is listening on that port. Check the port number, or whether the server is running.";
    if (has("Could not resolve") || has("nodename nor servname"))
        return "That address does not resolve. Check the spelling of the server address.";
    if (has("Operation timed out") || has("timed out"))
        return "The server did not answer in time. A firewall between here and it is the usual cause.";
    if (!out.empty())
        return "Logged in, but the server does not allow commands to be run: " + firstLine(out, error) +
               ". Backups need shell access on the server.";
    return error.text();
}

}  // namespace sitewarden::sshsetup
