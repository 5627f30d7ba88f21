// Test helper: how much of the data limit (RLIMIT_DATA) the process already
// uses, so that a test can set a limit just above it.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace test_data_limit {

// The process's data segment size in bytes, from /proc/self/status; 0 when it
// cannot be read.
inline std::size_t data_in_use() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmData:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    }
    return 0;
}

}  // namespace test_data_limit
