// Helpers shared by the backend suites: a temporary folder, running the
// Python test tools with Debian's interpreter, and reading a folder into the
// file map a bundle gives the backends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/backends/bundle_files.h"

namespace backends::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs tests/tools/<script> with args; fails the test (and returns false) when it fails.
bool run_tool(const std::string& script, const std::vector<std::string>& args);

BundleFiles read_dir(const std::filesystem::path& dir);
void write_file(const std::filesystem::path& path, const std::string& text);
nlohmann::json read_json(const std::filesystem::path& path);
// Raw little-endian 32-bit floats.
std::vector<float> read_f32(const std::filesystem::path& path);
void write_f32(const std::filesystem::path& path, const std::vector<float>& values);

}  // namespace backends::testing
