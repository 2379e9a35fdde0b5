/*
 * Prefixes each message with the local date and time and writes it to standard error, adding a
 * final newline when missing.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace sitewarden {

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = prefix;
    line.append(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    // One write keeps lines from concurrent threads whole.
    ssize_t rc = ::write(STDERR_FILENO, line.data(), line.size());
    (void)rc;
}

}  // namespace sitewarden
