// Test helper: confines itself as quor-runner does, then reads a bundle
// folder and embeds texts with the ONNX backend, so that the runtime pack is
// checked, loaded and run under the confinement.
// usage: onnx_confined BUNDLE_DIR TEXT...
// Prints the Landlock status, then "ok <vectors> <width> <first value>" or
// "error <text>"; exit status 0 when the embedding succeeded.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/backends/onnx.h"
#include "runner/harden.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::filesystem::path dir = argv[1];
    const auto report = harden::apply(dir);
    std::printf("landlock %s seccomp %d\n", report.landlock.value_or("none").c_str(), report.seccomp ? 1 : 0);
    backends::BundleFiles files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        files[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    const std::vector<std::string> texts(argv + 2, argv + argc);
    auto r = onnx::embed(files, texts);
    if (r) {
        const auto& v = r->embeddings.vectors;
        std::printf("ok %zu %zu %.6f\n", v.size(), v.empty() ? 0 : v[0].size(), v.empty() || v[0].empty() ? 0.0 : v[0][0]);
    } else {
        std::printf("error %s\n", r.error().c_str());
    }
    // Like quor-runner: flush and leave at once, without tearing the runtime
    // down (its threads and the confinement stay as they are).
    std::fflush(stdout);
    ::_exit(r ? 0 : 1);
}
