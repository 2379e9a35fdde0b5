/*
 * Sets up the fake programs for one test. The constructor puts the fakes folder first on PATH and
 * exports variables naming where each fake logs and finds its answer cases under base_, kept set
 * by ScopedEnv objects held for the object's life. answer() writes one numbered case folder per
 * call, calls() reads back the shared log, and parseFakeLog decodes its NUL-separated records.
 */
#include "support/fakes.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sitewarden::test {

// SW_SOURCE_DIR must be defined as a string when this file is compiled.
std::string fakesDir() { return std::string(SW_SOURCE_DIR) + "/tests/fakes"; }

FakePrograms::FakePrograms(std::filesystem::path base) : base_(std::move(base)) {
    std::filesystem::create_directories(base_);
    const char* path = std::getenv("PATH");
    // With PATH unset, "/usr/bin:/bin" follows the fakes so ordinary programs are still found.
    std::string searchPath = fakesDir() + ":" + (path ? path : "/usr/bin:/bin");
    // env_ holds the guards, so the variables stay set until this object is destroyed.
    env_.push_back(std::make_unique<ScopedEnv>("PATH", searchPath.c_str()));
    for (const auto& kv : variables()) {
        auto eq = kv.find('=');
        // The name ends at the first '='; any later '=' stays in the value.
        env_.push_back(std::make_unique<ScopedEnv>(kv.substr(0, eq), kv.substr(eq + 1).c_str()));
    }
}

std::vector<std::string> FakePrograms::variables() const {
    return {
        "SW_FAKE_LOG=" + (base_ / "calls.log").string(),
        "SW_FAKE_WP_CASES=" + (base_ / "wp").string(),
        "SW_FAKE_DOCKER_CASES=" + (base_ / "docker").string(),
        "SW_FAKE_DOCKER_COMPOSE_CASES=" + (base_ / "docker-compose").string(),
        "SW_FAKE_OPEN_CASES=" + (base_ / "open").string(),
        "SW_FAKE_XDG_OPEN_CASES=" + (base_ / "xdg-open").string(),
        "SW_FAKE_LAUNCHCTL_CASES=" + (base_ / "launchctl").string(),
        "SW_FAKE_LAUNCHCTL_STATE=" + (base_ / "launchctl-state").string(),
        "SW_FAKE_SYSTEMCTL_CASES=" + (base_ / "systemctl").string(),
        "SW_FAKE_SYSTEMCTL_STATE=" + (base_ / "systemctl-state").string(),
        "SW_FAKE_OSASCRIPT_CASES=" + (base_ / "osascript").string(),
    };
}

void FakePrograms::answer(std::string_view program, const std::string& pattern, const std::string& out,
                          const std::string& err, int status) {
    char name[16];
    // A zero-padded counter makes names like "0001" and "0010", so sorting by name follows the
    // order added.
    std::snprintf(name, sizeof name, "%04d", ++added_);
    auto dir = base_ / std::string(program) / name;
    // Each case is a folder of four files: the match pattern, stdout, stderr and the exit status.
    writeText(dir / "when", pattern);
    writeText(dir / "stdout", out);
    writeText(dir / "stderr", err);
    writeText(dir / "status", std::to_string(status));
}

std::vector<FakeCall> FakePrograms::calls() const {
    auto log = base_ / "calls.log";
    // No log file means no fake ran since the start or the last clearCalls().
    if (!std::filesystem::exists(log)) return {};
    return parseFakeLog(readText(log));
}

void FakePrograms::clearCalls() const { std::filesystem::remove(base_ / "calls.log"); }

// A record is program, folder, argument count, that many arguments, and stdin length, each ending
// in a NUL. Exactly that many raw stdin bytes follow with no terminator. For example "wp\0/s\0"
// "1\0--info\0" "3\0abc" is one call with one argument and stdin "abc".
std::vector<FakeCall> parseFakeLog(std::string_view log) {
    size_t pos = 0;
    auto field = [&]() {
        size_t end = log.find('\0', pos);
        // A missing terminator throws, so a partly written log fails the test loudly.
        if (end == std::string_view::npos) throw std::runtime_error("fake log: truncated record");
        std::string f(log.substr(pos, end - pos));
        pos = end + 1;
        return f;
    };
    std::vector<FakeCall> calls;
    while (pos < log.size()) {
        FakeCall c;
        c.program = field();
        c.dir = field();
        // std::stoul throws if the count field is not a number.
        size_t argc = std::stoul(field());
        for (size_t i = 0; i < argc; ++i) c.args.push_back(field());
        size_t n = std::stoul(field());
        // Stdin is taken by length rather than by terminator because it may itself contain NULs.
        if (pos + n > log.size()) throw std::runtime_error("fake log: truncated input");
        c.stdinText = std::string(log.substr(pos, n));
        pos += n;
        calls.push_back(std::move(c));
    }
    return calls;
}

}  // namespace sitewarden::test
