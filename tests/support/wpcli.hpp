// The real WP-CLI for tests: SW_WP_CLI names its `wp` program, else the
// copy in ../shared/wp-cli beside the project. A test that needs it starts
// with SW_REQUIRE_WPCLI(): on a machine without it the test skips with the
// reason, and when CI is set it fails instead, so CI cannot pass without it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace sitewarden::test {

// The `wp` program of the real WP-CLI, or nullopt when there is none.
std::optional<std::string> realWPCLI();
// Why realWPCLI() found nothing.
std::string missingWPCLIReason();
// Whether CI is set: required components must be there.
bool inCI();

// The folder holding the real `wp` (put it first on a PATH), and a PATH
// for sshd sessions: that folder, then the system's programs.
std::string wpcliDir();
std::string wpcliSessionPath();
// The variables an sshd session needs to run the real WP-CLI as root.
std::vector<std::string> wpcliSessionEnv();

// For the life of the object the real `wp` comes first on this process's
// PATH, so code under test that runs "wp" gets it.
class RealWPCLIOnPath {
public:
    RealWPCLIOnPath();

private:
    std::unique_ptr<ScopedEnv> path_;
    std::unique_ptr<ScopedEnv> root_;
};

}  // namespace sitewarden::test

#define SW_REQUIRE_WPCLI()                                                                  \
    do {                                                                                    \
        if (!::sitewarden::test::realWPCLI()) {                                             \
            if (::sitewarden::test::inCI()) FAIL() << ::sitewarden::test::missingWPCLIReason(); \
            GTEST_SKIP() << ::sitewarden::test::missingWPCLIReason();                       \
        }                                                                                   \
    } while (0)
