// Follows quor-core's own program file. A package upgrade puts a new file at
// the program's path and a removal deletes it, while the agent, which
// outlives the desktop program, goes on running the old image. The watch
// notices either from the kernel's notices on the program's folder (no
// timer runs meanwhile), waits until no job is running, and then the agent
// ends in order and starts the new program in its place, or just ends when
// none stands there. Functions are thread-safe; a watch is one task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/result.h"

namespace quor_core::program_watch {

// What became of the program file since the process started.
enum class Change { replaced, removed };

// The running program: the file the kernel started, its identity then, and
// the process's arguments (the first one included).
struct Program {
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> argv;
};

// The running program, from /proc/self/exe and /proc/self/cmdline (a file
// already replaced or removed keeps its path). Fails when they cannot be read.
quor::Result<Program, std::string> running();

// What stands at program.path now: none while it is the running file
// itself; replaced when another file stands there; removed when none does.
std::optional<Change> compare(const Program& program);

// Waits until the program file changed and, after that, until busy() no
// longer holds (asked every `recheck` while a change waits, never before).
// Returns the change as it stands then. Waits for ever when the folder
// cannot be watched. Cancellable.
boost::asio::awaitable<Change> changed_and_idle(Program program, std::function<bool()> busy,
                                                std::chrono::milliseconds recheck);

// Starts the program at program.path in place of this process with the
// same arguments and environment (and so the same data folder). Every open
// descriptor above 2 is closed on the way. Returns only on failure, with
// the reason.
std::string restart(const Program& program);

}  // namespace quor_core::program_watch
