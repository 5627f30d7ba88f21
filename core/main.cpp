// quor-core's process entry: command words, hardening, logging, the
// configuration, the control socket, the agent object, and the race between
// the agent's tasks, the control server, the stop signals and the watch of
// the program file (which starts a new program in this process's place and
// ends the race only when the file was removed). SIGINT and SIGTERM end the
// agent in order: its loops stop, the day's worked time is saved and the log
// flushed; both stay blocked until the process ends.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "core/status.h"
#include "core/stop_signals.h"
#include "core/uninstall.h"
#include "quor_build_settings.h"

namespace quor_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

constexpr const char* module = "quor_core::main";
using build_info::agent_version;
using build_info::build_line;
using build_info::sub_protocol;
// Threads for the disk work that tasks hand over (saves, the model cache's
// downloads, deletions and index); a stopped disk fills them, not the workers.
constexpr unsigned blocking_threads = 16;
// How long the stop's save may wait for the disk before the log says so.
constexpr std::chrono::seconds stop_save_notice_after{2};

void harden() {
    // No core files and no ptrace from other processes of the user: the
    // process holds key material. Failures change nothing we rely on.
    const rlimit none{0, 0};
    std::ignore = ::setrlimit(RLIMIT_CORE, &none);
    std::ignore = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Every control client, engine and download connection and every job's
// pipes take descriptors: the soft limit goes up to the hard one, which the
// system sets far above the usual soft 1,024. A failure keeps the old limit.
void raise_open_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    std::ignore = ::setrlimit(RLIMIT_NOFILE, &files);
}

bool has(const std::vector<std::string>& args, std::string_view word) {
    for (const auto& a : args)
        if (a == word) return true;
    return false;
}

using Pause = std::optional<std::chrono::milliseconds>;

// Test-operator builds only: a pause named in the environment (whole
// milliseconds), for end-to-end scenarios that must act inside a moment the
// agent otherwise passes through at once.
Pause test_pause(const Env& env, std::string_view name) {
    if (!quor_build::test_operator) return std::nullopt;
    const auto text = env.utf8(name);
    unsigned ms = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), ms).ec != std::errc()) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// The stop signals' branch of the race: the signal's name once one was
// taken.
asio::awaitable<std::string> interrupted(std::shared_ptr<StopSignals> stop, Pause pause) {
    std::string name = co_await stop->wait();
    if (pause) co_await rt::sleep_for(*pause);  // the loops go on meanwhile
    co_return name;
}

// A job, an offer accepted for one, or a benchmark: the agent does not end
// under it.
bool working(const Agent& agent) { return agent.status_hub()->get().working(clock::server_now_ms()); }

// Takes the agent off work for a new program, in the same change of the
// status that finds no work holding it: true. The session then takes no
// work until the mark is lowered.
bool hand_over(Agent& agent) {
    const auto now = clock::server_now_ms();
    const auto mark = [now](Status& s) {
        if (s.working(now)) return false;
        s.handing_over = true;
        return true;
    };
    return agent.status().update(mark);
}

// The program file's watch: a new program that runs takes this process's
// place, unless a stop signal came first; the watch ends when the file was
// removed.
asio::awaitable<void> follow_program(program_watch::Program program, std::shared_ptr<Agent> agent,
                                     std::shared_ptr<StopSignals> stop, Pause pause) {
    program_watch::Follow how;
    how.busy = [agent] { return working(*agent); };
    how.hand_over = [agent] { return hand_over(*agent); };
    how.take_back = [agent] { agent->status().update([](Status& s) { s.handing_over = false; }); };
    how.start = [program, agent, stop, pause](const program_watch::ProgramFile& file) {
        if (pause) std::this_thread::sleep_for(*pause);  // as long as a slow disk makes the save below
        // The day's worked time goes with the agent to the new program.
        agent->keep_worked_time();
        log::flush();
        const std::function<bool()> may_start = [stop] { return stop->begin_start(); };
        auto out = program_watch::restart(program, file, may_start);  // confirms the file and the stop last of all
        stop->start_over();
        return out;
    };
    co_await program_watch::follow(std::move(program), std::move(how));
}

asio::awaitable<void> keep_worked_time(std::shared_ptr<Agent> agent, std::shared_ptr<rt::Watch<bool>> kept) {
    auto keep = [agent] { agent->keep_worked_time(); };
    auto keeping = rt::blocking(std::move(keep));
    co_await std::move(keeping);
    kept->send(true);
}

// The stop's save of the day's worked time, on a blocking thread: the stop
// waits for state.json alone, and says so once in the log when the disk
// holds it.
asio::awaitable<void> keep_worked_time_on_stop(std::shared_ptr<Agent> agent, std::string signal) {
    auto kept = std::make_shared<rt::Watch<bool>>(false);
    auto rx = kept->subscribe();
    const auto ex = co_await asio::this_coro::executor;
    rt::spawn(ex, keep_worked_time(agent, kept), asio::detached);
    auto saved = rx.changed();
    auto moment = rt::sleep_for(stop_save_notice_after);
    auto first = co_await (std::move(saved) || std::move(moment));
    if (first.index() == 1) {
        log::get(module)->warn("stopping on {}: waiting for the disk to save the state", signal);
        co_await rx.changed();
    }
}

// `stop`: the stop signals, set up before any other thread began. `kept`
// takes the agent: the process ends without destroying it (see main).
asio::awaitable<int> start(std::vector<std::string> args, Env env, std::shared_ptr<StopSignals> stop,
                           std::shared_ptr<Agent>* kept) {
    const bool headless = has(args, "--headless");
    const auto ex = co_await asio::this_coro::executor;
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
    *kept = *agent;

    auto token = std::make_shared<const std::string>(std::move(bound->token));
    // Each a task of its own: whatever one of them waits for, the others go on.
    auto agent_tasks = rt::spawn(ex, Agent::run(*agent), asio::use_awaitable);
    auto control_server = rt::spawn(ex, control::serve(std::move(bound->listener), *agent, token), asio::use_awaitable);
    auto interrupt = interrupted(stop, test_pause(env, "QUOR_TEST_STOP_PAUSE_MS"));
    // Without its own path the program cannot be followed: that watch waits for ever.
    auto program = program_watch::running();
    if (!program) lg->warn("not following the program file: {}", program.error());
    const auto self = program ? *program : program_watch::Program{};
    auto following = follow_program(self, *agent, stop, test_pause(env, "QUOR_TEST_SWITCH_PAUSE_MS"));
    auto program_changed = rt::spawn(ex, std::move(following), asio::use_awaitable);
    auto raced = co_await (std::move(agent_tasks) || std::move(control_server) || std::move(interrupt) ||
                           std::move(program_changed));
    if (raced.index() == 1) {
        const auto& served = std::get<1>(raced);
        if (!served) {
            std::cerr << "Error: " << served.error() << "\n";
            co_return 1;
        }
    }
    // Stopped: the race has ended the agent's loops, so the day's worked
    // time is complete when it is kept, as for a new program (the log is
    // flushed on the way out).
    if (raced.index() == 2) {
        auto keeping = keep_worked_time_on_stop(*agent, std::get<2>(raced));
        co_await std::move(keeping);
        lg->info("stopping on {}; worked time saved", std::get<2>(raced));
    }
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
    raise_open_file_limit();
    // Before the runtime's threads, which inherit the blocked signals.
    auto stopping = StopSignals::install();
    if (!stopping) {
        // Without them a stop would end the process unsaved, or be lost.
        std::cerr << "Error: setting up the stop signals: " << stopping.error() << "\n";
        return 1;
    }
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::optional<int> status;
    // The agent and the runtime are never destroyed: the process ends with
    // _exit below. What they own may still wait for a disk (the mark of a
    // model's use, a download's file, a save nobody waits for), and only
    // state.json, saved by the stop itself, must be on disk before the end.
    std::shared_ptr<Agent> kept;
    try {
        auto* runtime = new rt::Runtime(workers, blocking_threads);
        status = runtime->run(start(std::move(args), env, std::move(*stopping), &kept));
    } catch (const std::system_error& e) {
        // Its threads could not be started.
        std::cerr << "Failed building the Runtime: " << e.what() << "\n";
        return 1;
    }
    std::cout.flush();
    std::cerr.flush();
    log::flush();
    // Nothing more is saved at exit, and work still running on the blocking
    // threads is not waited for: end here without unwinding.
    ::_exit(status.value_or(1));
}

}  // namespace quor_core

int main(int argc, char** argv) { return quor_core::main(argc, argv); }
