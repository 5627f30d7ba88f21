// quor-app: the desktop window and tray of Brelo Compute. Keeps one instance
// per session, starts quor-core when it is not running and never stops it.
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_tasks.h"
#include "app/app_config.h"
#include "app/commands.h"
#include "app/i18n.h"
#include "app/runtime.h"
#include "app/shell.h"
#include "app/update_flow.h"

namespace {

constexpr int fatal_status = 101;
constexpr std::size_t config_stack_bytes = 8u << 20;

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(fatal_status);
}

void* build_config(void* out) {
    *static_cast<std::optional<app_config::Config>*>(out) = app_config::build();
    return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack.
app_config::Config make_config() {
    std::optional<app_config::Config> config;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, config_stack_bytes);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, build_config, &config);
    pthread_attr_destroy(&attr);
    if (err != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
    pthread_join(thread, nullptr);
    if (!config) fatal("creating the generated application configuration failed");
    return std::move(*config);
}

// "--background" as one whole argument, anywhere in the list.
bool started_in_background(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--background") return true;
    }
    return false;
}

// Starts the installed program in place of this one with the same arguments.
void restart_self(shell::App& app, const std::string& program, char** argv) {
    shell::release_instance(app);  // the new image claims the name again
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "restart: %s: %s\n", program.c_str(), std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    shell::prepare_rendering();  // before the first thread
    char** original_argv = argv;
    std::error_code ec;
    const std::filesystem::path own_exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const app_config::Config config = make_config();
    g_set_prgname(std::string(config.package_name).c_str());
    if (!gtk_init_check(&argc, &argv)) fatal("Failed to initialize gtk backend!");

    app_rt::Runtime runtime(2);
    commands::Context ctx;
    ctx.runtime = &runtime;
    ctx.program = own_exe;
    ctx.open_url = shell::open_uri;
    shell::App& app = shell::create(config, ctx);
    std::string handover_error;
    if (shell::hand_over_to_first(app, handover_error)) {
        if (!handover_error.empty()) fatal("error while running Brelo Compute: " + handover_error);
        return 0;
    }
    // An update that a crash cut short is settled (every program of the old
    // set, or of the new one) before the agent starts from this folder.
    if (auto settled = update_flow::recover(own_exe.parent_path(), own_exe.filename().string()); !settled)
        std::fprintf(stderr, "update: %s\n", i18n::plain(settled.error()).c_str());

    shell::create_window(app);

    // The setup hook.
    if (!started_in_background(argc, argv)) shell::show_main(app);
    shell::App* raw = &app;
    ctx.relabel_tray = [raw] { shell::relabel_tray(*raw); };
    ctx.install_folder = own_exe.parent_path();
    if (own_exe.has_filename()) ctx.app_file = own_exe.filename().string();
    ctx.restart = [raw, program = own_exe.string(), original_argv] { restart_self(*raw, program, original_argv); };
    const shell::TrayActions actions{[&runtime] { agent_tasks::pause_one_hour(runtime); },
                                     [&runtime] { agent_tasks::resume(runtime); }};
    if (auto err = shell::build_tray(app, actions); !err.empty()) {
        if (err.starts_with("Failed to load")) fatal(err);
        fatal("Failed to setup app: error encountered during setup hook: " + err);
    }
    agent_tasks::start_agent(runtime);
    shell::follow_theme(app);

    gtk_main();
    std::fflush(stderr);
    std::_Exit(0);  // quor-core keeps running; nothing else to tear down
}
