// quor-core's process entry: command words, hardening, logging, the
// configuration, the control socket, the agent object, and the race between
// the agent's tasks, the control server, the interrupt signal and the watch
// of the program file (which starts a new program in this process's place
// and ends the race only when the file was removed). SIGINT and SIGTERM end
// the agent in order: the day's worked time is saved and the log flushed.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agent.h"
#include "core/build_info.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/control.h"
#include "core/env.h"
#include "core/log.h"
#include "core/program_watch.h"
#include "core/runtime.h"
#include "core/uninstall.h"

namespace quor_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

constexpr const char* module = "quor_core::main";
using build_info::agent_version;
using build_info::build_line;
using build_info::sub_protocol;
// Threads for work that blocks (runner exchanges, file hashing).
constexpr unsigned blocking_threads = 16;

void harden() {
    // No core files and no ptrace from other processes of the user: the
    // process holds key material. Failures change nothing we rely on.
    const rlimit none{0, 0};
    std::ignore = ::setrlimit(RLIMIT_CORE, &none);
    std::ignore = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool has(const std::vector<std::string>& args, std::string_view word) {
    for (const auto& a : args)
        if (a == word) return true;
    return false;
}

// The caller creates the signal set before the control socket answers, so an
// interrupt that arrives as soon as a client can connect is never lost.
// SIGTERM (a logout, a shutdown) ends the agent as SIGINT does. Without a
// signal to listen for (none could be added) the branch ends at once.
asio::awaitable<void> interrupted(asio::signal_set& signals, bool listening) {
    if (!listening) co_return;
    auto [wec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    std::ignore = wec;
    std::ignore = sig;
}

// A job, an offer accepted for one, or a benchmark: the agent does not end
// under it.
bool working(const Agent& agent) { return agent.status_hub()->get().working(clock::server_now_ms()); }

// The program file's watch: a new program that runs takes this process's
// place; the watch ends when the file was removed.
asio::awaitable<void> follow_program(program_watch::Program program, std::shared_ptr<Agent> agent) {
    program_watch::Follow how;
    how.busy = [agent] { return working(*agent); };
    how.start = [program, agent](const program_watch::ProgramFile& file) {
        // The day's worked time goes with the agent to the new program.
        agent->keep_worked_time();
        log::flush();
        return program_watch::restart(program, file);  // confirms the file last of all
    };
    co_await program_watch::follow(std::move(program), std::move(how));
}

asio::awaitable<int> start(std::vector<std::string> args, Env env) {
    const bool headless = has(args, "--headless");
    const auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex);
    boost::system::error_code int_ec, term_ec;
    signals.add(SIGINT, int_ec);
    signals.add(SIGTERM, term_ec);
    const fs::path data_dir = config::default_data_dir(env);
    const fs::path logs = data_dir / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    if (ec) {
        std::cerr << "Error: " << logs.string() << ": " << ec.message() << "\n";
        co_return 1;
    }
    const auto filter = log::filter_from_env(env);
    const auto out = !headless                 ? log::Output::file
                      : ::isatty(STDERR_FILENO) ? log::Output::stdout_colour
                                                : log::Output::stdout_plain;
    if (auto r = log::install(filter, out, (logs / "core.log").string()); !r) {
        std::cerr << "Error: " << r.error().text() << "\n";
        co_return 1;
    }
    const auto lg = log::get(module);
    Config config = Config::load(data_dir, env);
    lg->info("quor-core {} starting; data dir {}; {}", agent_version, data_dir.string(), build_line);

    auto bound = control::bind(data_dir, env);
    if (!bound) {
        lg->warn("{}; exiting", bound.error());
        std::cerr << bound.error() << "\n";
        co_return 0;
    }
    auto probes = std::make_shared<const quor::platform::Probes>(quor::platform::sources_from_environment());
    auto agent = Agent::with_platform(data_dir, std::move(config), Platform::from_probes(std::move(probes)));
    if (!agent) {
        std::cerr << "Error: " << agent.error() << "\n";
        co_return 1;
    }
    lg->info("device key storage: {}", key_storage_name((*agent)->key_storage()));

    auto token = std::make_shared<const std::string>(std::move(bound->token));
    // Each a task of its own: whatever one of them waits for, the others go on.
    auto agent_tasks = rt::spawn(ex, Agent::run(*agent), asio::use_awaitable);
    auto control_server = rt::spawn(ex, control::serve(std::move(bound->listener), *agent, token), asio::use_awaitable);
    auto interrupt = interrupted(signals, !int_ec || !term_ec);
    // Without its own path the program cannot be followed: that watch waits for ever.
    auto program = program_watch::running();
    if (!program) lg->warn("not following the program file: {}", program.error());
    const auto self = program ? *program : program_watch::Program{};
    auto program_changed = rt::spawn(ex, follow_program(self, *agent), asio::use_awaitable);
    auto raced = co_await (std::move(agent_tasks) || std::move(control_server) || std::move(interrupt) ||
                           std::move(program_changed));
    if (raced.index() == 1) {
        const auto& served = std::get<1>(raced);
        if (!served) {
            std::cerr << "Error: " << served.error() << "\n";
            co_return 1;
        }
    }
    // Interrupted: the day's worked time is kept, as for a new program (the
    // log is flushed on the way out).
    if (raced.index() == 2) (*agent)->keep_worked_time();
    if (raced.index() == 3) lg->info("program file {} removed; exiting", self.path.string());
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string first = args.empty() ? std::string() : args.front();
    if (first == "version") {
        std::cout << "quor-core " << agent_version << " (protocol " << sub_protocol << "; " << build_line << ")\n";
        return 0;
    }
    harden();
    // A peer that went away must give a write error, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    const Env env = Env::from_process();
    if (first == "uninstall-cleanup") {
        if (has(args, "--delete-data")) std::cout << uninstall_self_revoke(env) << "\n";
        return 0;
    }
    if (first == "sandbox-probe") {
        std::cerr << "Error: sandbox-probe is only available in dev builds\n";
        return 1;
    }
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::optional<int> status;
    try {
        // Never destroyed: the process ends with _exit below, without
        // waiting for work still running on the blocking threads.
        auto* runtime = new rt::Runtime(workers, blocking_threads);
        status = runtime->run(start(std::move(args), env));
    } catch (const std::system_error& e) {
        // Its threads could not be started.
        std::cerr << "Failed building the Runtime: " << e.what() << "\n";
        return 1;
    }
    std::cout.flush();
    std::cerr.flush();
    log::flush();
    // Nothing is saved at exit, and work still running on the blocking
    // threads is not waited for: end here without unwinding.
    ::_exit(status.value_or(1));
}

}  // namespace quor_core

int main(int argc, char** argv) { return quor_core::main(argc, argv); }
