// Test helper: runs a program with given arguments, standard input bytes and
// extra environment entries, and collects its standard streams and status.
#pragma once

#include <string>
#include <vector>

namespace test_child {

struct Outcome {
    int exit_status = -1;  // the exit status, or -1 when killed by a signal
    int signal = 0;        // the killing signal, if any
    std::string out;
    std::string err;
};

struct Options {
    std::vector<std::string> env;  // "NAME=value" entries added to the environment
    bool close_stdout_early = false;  // the child's standard output is a pipe whose reader is already gone
};

Outcome run(const std::vector<std::string>& argv, const std::string& stdin_bytes, const Options& options = {});

// A frame: 32-bit little-endian length, then the bytes.
std::string frame(const std::string& body);

// Splits the runner's answer into its frames; fails the test if malformed.
std::vector<std::string> frames(const std::string& bytes);

}  // namespace test_child
