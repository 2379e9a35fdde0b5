#include "runner/transport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "sshnoise/sshnoise.hpp"

extern char** environ;

namespace sitewarden::runner {

namespace {

constexpr const char* kDockerConfigName = "vantor-docker-config";
constexpr const char* kContainerRoot = "/var/www/html";

// The options every strict connection uses: batch mode, strict host-key
// checking, the identity (only it) when set.
std::vector<std::string> strictOptions(const config::Site& site) {
    std::vector<std::string> args = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes"};
    if (!site.Identity.empty()) args.insert(args.end(), {"-i", site.Identity, "-o", "IdentitiesOnly=yes"});
    return args;
}

std::vector<std::string> withTarget(std::vector<std::string> args, const config::Site& site) {
    if (site.Port != 0) {
        args.push_back("-p");
        args.push_back(std::to_string(site.Port));
    }
    // The destination comes after the end of options, so a host or user
    // that begins with "-" can never be read as an option of ssh.
    args.push_back("--");
    args.push_back(site.User.empty() ? site.Host : site.User + "@" + site.Host);
    return args;
}

std::vector<std::string> targetAndCommand(std::vector<std::string> args, std::string_view command,
                                          const config::Site& site) {
    args = withTarget(std::move(args), site);
    args.emplace_back(command);
    return args;
}

std::vector<std::string> throughShared(std::vector<std::string> args, std::string_view control) {
    // A missing or dead socket makes ssh connect on its own, so sharing
    // never turns into a failure of its own.
    if (!control.empty()) args.insert(args.end(), {"-o", "ControlMaster=no", "-S", std::string(control)});
    return args;
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
    std::string prefix = std::string(name) + "=";
    for (const auto& kv : env)
        if (kv.starts_with(prefix)) return kv.substr(prefix.size());
    return {};
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

std::vector<std::string> sshArgs(std::string_view command, const config::Site& site, std::string_view control) {
    return targetAndCommand(throughShared(strictOptions(site), control), command, site);
}

std::vector<std::string> plainSSHArgs(std::string_view command, const config::Site& site) {
    std::vector<std::string> args;
    if (!site.Identity.empty()) args.insert(args.end(), {"-i", site.Identity});
    return targetAndCommand(std::move(args), command, site);
}

std::vector<std::string> sshMasterArgs(const config::Site& site, std::string_view control) {
    // A persisting master would put itself in the background, out of
    // reach of the operation's context.
    std::vector<std::string> args = {"-M", "-S", std::string(control), "-N", "-o", "ControlPersist=no"};
    auto strict = strictOptions(site);
    args.insert(args.end(), strict.begin(), strict.end());
    return withTarget(std::move(args), site);
}

std::string hangupGuarded(std::string_view line) {
    // sshd starts each session in a process group of its own and stays the
    // shell's parent until the connection ends. The watchdog is only armed
    // when that parent can be probed, so an unusual server never has its
    // work ended early; its streams are closed so it never holds the channel.
    return "if kill -0 \"$PPID\" 2>/dev/null; then ( while kill -0 \"$PPID\" 2>/dev/null; do sleep 1; done; "
           "kill -TERM 0 ) </dev/null >/dev/null 2>&1 & fi\n" +
           std::string(line);
}

Command remoteCommand(const config::Site& site, std::string_view line, std::string_view control) {
    std::vector<std::string> args = {"ssh"};
    for (auto& a : sshArgs(hangupGuarded(line), site, control)) args.push_back(std::move(a));
    return Command{.args = std::move(args)};
}

Command plainRemoteCommand(const config::Site& site, std::string_view line) {
    std::vector<std::string> args = {"ssh"};
    for (auto& a : plainSSHArgs(hangupGuarded(line), site)) args.push_back(std::move(a));
    return Command{.args = std::move(args)};
}

std::string dockerComposeDir(const config::Site& site) {
    std::string root = cleanPath(site.Root);
    std::string parent = dirName(root);
    auto compose = readFile(joinPath(parent, "docker-compose.yml"));
    if (!compose) return {};
    if (compose->find("wpcli:") == std::string::npos || baseName(root) != "html") return {};
    return parent;
}

Result<std::string> anonymousDockerConfig() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = joinPath(tmp && *tmp ? tmp : "/tmp", kDockerConfigName);
    TRY_WRAP("create docker config folder", mkdirAll(dir, 0700));
    // /tmp is shared: a folder left wider, or made by another user, must
    // not hold the configuration.
    if (::chmod(dir.c_str(), 0700) != 0) return fail(pathError("chmod", dir, errno));

    // No credentials, so nothing of the user's login leaks into a stack;
    // the user's current context still picks the same engine.
    Json config = {{"auths", Json::object()}};
    std::string userDocker;
    if (auto home = homeDir()) userDocker = joinPath(*home, ".docker");
    if (!userDocker.empty()) {
        if (auto text = readFile(joinPath(userDocker, "config.json"))) {
            if (auto doc = decodeAll(*text); doc && doc->is_object() && doc->contains("currentContext"))
                config["currentContext"] = (*doc)["currentContext"];
        }
    }
    TRY_WRAP("write docker config", writeFileAtomic(joinPath(dir, "config.json"), dumpJson(config), 0600));

    if (!userDocker.empty()) {
        for (const char* entry : {"contexts", "cli-plugins"}) {
            std::string link = joinPath(dir, entry);
            std::string target = joinPath(userDocker, entry);
            struct stat st;
            if (::lstat(link.c_str(), &st) == 0 || ::lstat(target.c_str(), &st) != 0) continue;
            while (::symlink(target.c_str(), link.c_str()) != 0 && errno == EINTR) {
            }
        }
    }
    return dir;
}

std::vector<std::string> dockerEnv() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);

    if (envValue(env, "DOCKER_CONFIG").empty()) {
        if (auto dir = anonymousDockerConfig()) {
            std::erase_if(env, [](const std::string& kv) { return kv.starts_with("DOCKER_CONFIG="); });
            env.push_back("DOCKER_CONFIG=" + *dir);
        }
    }

    // Docker Desktop and Homebrew install outside the PATH a desktop
    // application is started with.
    const std::vector<std::string> extra = {
        "/Applications/Docker.app/Contents/Resources/bin",
        joinPath(joinPath(envValue(env, "HOME"), ".docker"), "bin"),
        "/usr/local/bin",
        "/opt/homebrew/bin",
    };
    for (auto& kv : env) {
        if (!kv.starts_with("PATH=")) continue;
        auto parts = split(std::string_view(kv).substr(5), ':');
        for (const auto& dir : extra) {
            if (std::find(parts.begin(), parts.end(), dir) != parts.end()) continue;
            kv += ":" + dir;
            parts.push_back(dir);
        }
        return env;
    }
    std::string path = "PATH=";
    for (size_t i = 0; i < extra.size(); ++i) path += (i ? ":" : "") + extra[i];
    env.push_back(path);
    return env;
}

Command dockerCompose(const std::string& folder, const std::vector<std::string>& args) {
    Command cmd{.args = {"docker", "compose"}, .dir = folder, .env = dockerEnv()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
}

Command localCommand(const std::string& program, const std::vector<std::string>& args,
                     const config::Site& site) {
    std::string stack = dockerComposeDir(site);
    if (stack.empty()) {
        Command cmd{.args = {program}};
        cmd.args.insert(cmd.args.end(), args.begin(), args.end());
        return cmd;
    }
    std::vector<std::string> run = {"run", "--rm", "-T", "wpcli", program};
    for (const auto& a : args) run.push_back(replaceAll(a, site.Root, kContainerRoot));
    return dockerCompose(stack, run);
}

Result<std::string> lookPathAny(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (auto path = lookPath(name)) return *path;
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : " or ") + name;
    return fail(Error(joined + " is not installed").setNotFound());
}

Error commandError(Error failure, std::string_view stderrText) {
    std::string cleaned = sshnoise::Clean(stderrText);
    if (cleaned.empty()) return failure;
    std::string text = failure.text() + ": " + cleaned;
    return Error::withCause(std::move(text), std::move(failure));
}

std::string humanBytes(std::int64_t count) {
    if (count < 1024) return std::to_string(count) + " B";
    double value = static_cast<double>(count) / 1024;
    int divisions = 1;
    while (value >= 1024 && divisions < 6) {
        value /= 1024;
        ++divisions;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %ciB", value, "KMGTPE"[divisions - 1]);
    return buf;
}

}  // namespace sitewarden::runner
