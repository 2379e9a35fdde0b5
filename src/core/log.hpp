// The program's own log lines: standard error, date-and-time prefix.
#pragma once

#include <string_view>

namespace sitewarden {

// Writes "2006/01/02 15:04:05 message\n" to standard error in one write.
void logLine(std::string_view message);

}  // namespace sitewarden
