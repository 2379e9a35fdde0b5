// The fake programs of tests/fakes, set up for one test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/tempdir.hpp"

namespace sitewarden::test {

// The folder holding the fake programs.
std::string fakesDir();

// One recorded call of a fake program.
struct FakeCall {
    std::string program;            // "wp", "docker"
    std::string dir;                // its working folder
    std::vector<std::string> args;  // without the program name
    std::string stdinText;
};

// For the life of the object: tests/fakes comes first on this process's
// PATH, the fakes record into a log under `base` and answer from cases
// kept there. Programs started by the code under test inherit all of it.
class FakePrograms {
public:
    explicit FakePrograms(std::filesystem::path base);

    // The first case (in the order added) whose shell pattern matches the
    // arguments joined by single spaces answers the call.
    void answer(std::string_view program, const std::string& pattern, const std::string& out,
                const std::string& err = "", int status = 0);

    std::vector<FakeCall> calls() const;
    void clearCalls() const;

    // The variables the fakes read, for an environment built elsewhere
    // (such as the sessions of a private sshd). PATH is not included.
    std::vector<std::string> variables() const;

private:
    std::filesystem::path base_;
    int added_ = 0;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Parses a log the fakes wrote.
std::vector<FakeCall> parseFakeLog(std::string_view log);

}  // namespace sitewarden::test
