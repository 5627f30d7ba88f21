// quor-runner: one job per process over the standard streams ("run"), the
// sandbox self-test ("probe"), the version line and the capabilities line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "quor_build_settings.h"
#include "runner/job.h"
#include "runner/probe.h"

namespace {

// The engine sub-protocol this release speaks; quor-core names the same one.
constexpr const char* engine_subprotocol = "quor.node.v1";

// Flushes what is buffered and ends the process at once: no exit handlers, no
// destructors, no waiting for the worker threads a backend left behind.
[[noreturn]] void exit_now(int status) {
    std::cout.flush();
    std::fflush(stdout);
    std::cerr.flush();
    std::fflush(stderr);
    ::_exit(status);
}

std::string version_line() {
    return std::string("quor-runner ") + quor_build::version + " (protocol " + engine_subprotocol +
           "; BRELO-BUILD-INFO dev-trust=" + quor_build::dev_trust + " channel=" + quor_build::channel + ")";
}

[[noreturn]] void run_mode() {
    // Standard output carries the two answer frames and nothing else.
    auto served = job::serve(STDIN_FILENO, STDOUT_FILENO);
    if (!served) exit_now(4);
    exit_now(*served ? 0 : 3);
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a pipe quor-core has closed is an ordinary write error.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string mode = args.empty() ? std::string() : args[0];

    if (mode == "run") run_mode();
    if (mode == "probe") {
        const auto report = probe::run(probe::ProbeArgs::parse(std::span(args).subspan(1)));
        std::cout << probe::to_json(report) << '\n';
        return 0;
    }
    if (mode == "version" || mode == "--version") {
        std::cout << version_line() << '\n';
        return 0;
    }
    if (mode == "capabilities") {
        std::cout << "{\"metal\":false}\n";
        return 0;
    }
    std::cerr << "usage: quor-runner run|probe|version|capabilities\n";
    return 2;
}
