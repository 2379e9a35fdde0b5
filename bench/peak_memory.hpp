// The benchmarks' peak memory: the VmHWM of this process, in kB.
#pragma once

#include <fstream>
#include <string>

namespace sitewarden::bench {

inline long vmHWMkB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace sitewarden::bench
