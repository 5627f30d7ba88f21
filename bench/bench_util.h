// Helpers of the benchmark programs: a temporary folder, running the Python
// tools with Debian's interpreter, reading a bundle folder, timing and memory.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runner/backends/bundle_files.h"

namespace bench {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs /usr/bin/python3 <script> args with extra environment assignments
// ("NAME=value"); returns its standard output, or exits the program on failure.
std::string python(const std::string& script, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {});
// Runs a shell command line; returns its standard output, or exits the
// program when it fails.
std::string output_of(const std::string& cmd);

backends::BundleFiles read_dir(const std::filesystem::path& dir);
std::string read_text(const std::filesystem::path& path);

// Peak resident memory of this process so far, in MiB.
double peak_rss_mib();
// The BLAS kernel in use, e.g. "SkylakeX".
std::string blas_kernel();

// Runs the program again with an empty environment, as quor-core starts a
// runner, unless the environment is empty already.
void clear_environment(char** argv);

// Threads that spin until destroyed: other programs using some of the cores.
class Busy {
public:
    explicit Busy(int n) {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                volatile unsigned long x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~Busy() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace bench
