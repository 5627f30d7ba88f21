/*
 * Runs shell commands for their output, reads files into memory and measures the process for the
 * benchmark programs. python builds a quoted command line and passes it to output_of, which ends
 * the whole program when the command fails, so callers use the returned text without checking it.
 * clear_environment replaces the running process image, so it belongs at the very start of main,
 * before any work that would be lost.
 */
#include "bench_util.h"

#include "runner/backends/gemm.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace bench {
namespace {

// Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quor-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so tmpl holds the real path afterwards.
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string python(const std::string& script, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::string cmd = "env";
    for (const auto& e : env) cmd += " " + quote(e);
    cmd += " /usr/bin/python3 " + quote(std::string(QUOR_SOURCE_DIR) + "/" + script);
    for (const auto& a : args) cmd += " " + quote(a);
    return output_of(cmd);
}

std::string output_of(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) std::abort();
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) {
        std::cerr << "failed: " << cmd << "\n";
        std::exit(1);
    }
    return out;
}

backends::BundleFiles read_dir(const std::filesystem::path& dir) {
    backends::BundleFiles files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // Sized once from the file: a vector grown while reading would hold two
        // copies at its last growth, which the peak memory figures would count.
        std::ifstream in(e.path(), std::ios::binary);
        backends::FileBytes bytes(std::filesystem::file_size(e.path()));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        files[e.path().filename().string()] = std::move(bytes);
    }
    return files;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in KiB.
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::string blas_kernel() { return tensor::gemm_kernel(); }

void clear_environment(char** argv) {
    if (environ == nullptr || environ[0] == nullptr) return;
    char* empty[] = {nullptr};
    ::execve("/proc/self/exe", argv, empty);
    std::perror("execve");  // carry on in the given environment
}

}  // namespace bench
