// A maintenance Runner whose WP-CLI and backups answer from the test: every
// call is recorded, so the order and the exact arguments can be checked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "maintain/runner.hpp"

namespace sitewarden::test {

struct Scripted {
    using Args = std::vector<std::string>;
    std::vector<Args> calls;
    std::vector<std::string> backups;  // scopes asked for
    std::string log;
    // Answers a WP-CLI call; the default fails like WP-CLI for an unknown command.
    std::function<Result<std::string>(const Args&)> wp = [](const Args&) -> Result<std::string> {
        return fail("exit status 1: Error: not prepared");
    };
    std::function<Result<std::string>(const std::string&)> backup = [](const std::string& scope) -> Result<std::string> {
        return "/backups/site-" + scope;
    };

    maintain::Runner runner() {
        maintain::Runner r;
        r.Out = [this](std::string_view s) { log.append(s); };
        r.RunWP = [this](const ContextPtr&, const Args& args, const config::Site&) {
            calls.push_back(args);
            return wp(args);
        };
        r.MakeBackup = [this](const ContextPtr&, const std::string& scope, const config::Site&) {
            backups.push_back(scope);
            // A backup is a step of its own in the order of calls.
            calls.push_back({"<backup " + scope + ">"});
            return backup(scope);
        };
        return r;
    }
};

}  // namespace sitewarden::test
