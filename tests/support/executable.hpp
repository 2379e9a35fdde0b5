// A small executable script at `path`, for code that insists on a real program.
#pragma once

#include <filesystem>
#include <string>

#include "support/tempdir.hpp"

namespace sitewarden::test {

inline std::string writeExecutable(const std::filesystem::path& path) {
    writeText(path, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

}  // namespace sitewarden::test
