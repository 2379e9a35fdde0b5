/*
 * Runs php -l on every .php file under the source tree's src folder and expects each file to lint
 * cleanly. At least three files must be found, so a wrong source path cannot pass by finding
 * nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/command.hpp"
#include "core/context.hpp"

using namespace sitewarden;

// Every PHP program the application carries must at least parse.
TEST(PhpPrograms, AllLint) {
    int seen = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(std::string(SW_SOURCE_DIR) + "/src")) {
        if (e.path().extension() != ".php") continue;
        ++seen;
        Command c{.args = {"php", "-l", e.path().string()}, .stdoutTo = Output::captured(),
                  .stderrTo = Output::captured()};
        auto out = c.run(Context::background());
        EXPECT_TRUE(out.ok()) << e.path() << ": " << out.out << out.err;
    }
    EXPECT_GE(seen, 3);
}
