// The agent requests that quor-app's start-up and tray send without waiting:
// each runs as its own task on the runtime and is never awaited. Callable
// from the GUI thread; nothing here blocks.
#pragma once

namespace app_rt {
class Runtime;
}

namespace agent_tasks {

// ensure_running; on failure "agent: <text>" and a line feed on stderr, the
// text without the isolates around its values (i18n::plain).
void start_agent(app_rt::Runtime& rt);

// pause with {"minutes":60}, and resume; results are not looked at.
void pause_one_hour(app_rt::Runtime& rt);
void resume(app_rt::Runtime& rt);

}  // namespace agent_tasks
