/*
 * Hands coroutines to the runtime and returns at once, with lambdas that capture nothing, so no
 * task depends on its caller's data once the spawning function has returned.
 */
#include "app/agent_tasks.h"

#include <cstdio>

#include "app/core_client.h"
#include "app/i18n.h"
#include "app/runtime.h"

namespace agent_tasks {

namespace asio = boost::asio;

void start_agent(app_rt::Runtime& rt) {
    rt.spawn([]() -> asio::awaitable<void> {
        auto r = co_await core_client::ensure_running();
        // An agent that was already answering counts as success too, so nothing is printed for it.
        if (!r) std::fprintf(stderr, "agent: %s\n", i18n::plain(r.error()).c_str());
    });
}

void pause_one_hour(app_rt::Runtime& rt) {
    rt.spawn([]() -> asio::awaitable<void> {
        nlohmann::json params = nlohmann::json::object();
        params["minutes"] = 60;
        std::ignore = co_await core_client::call("pause", std::move(params));  // failures stay silent
    });
}

void resume(app_rt::Runtime& rt) {
    rt.spawn([]() -> asio::awaitable<void> {
        std::ignore = co_await core_client::call("resume", nullptr);  // failures stay silent
    });
}

}  // namespace agent_tasks
