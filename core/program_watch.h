// Follows quor-core's own program file. A package upgrade puts a new file at
// the program's path and a removal deletes it, while the agent, which
// outlives the desktop program, goes on running the old image. The watch
// notices either from the kernel's notices on the program's folder (no
// timer runs meanwhile), waits until they have stopped for a second, until
// no update of the folder is unfinished and until no job is running; then
// the agent starts the new program in its place, or just ends when none
// stands there. A new file that cannot run is not followed: the agent goes
// on and the watch with it. Functions are thread-safe; a watch is one task.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/result.h"
#include "proto/sys.h"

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

// A program file opened to be judged and started: what passed the check is
// what starts, whatever stands at its path by then.
struct ProgramFile {
    std::filesystem::path path;  // where it was opened
    quor::UniqueFd fd;           // a path descriptor (O_PATH), close-on-exec
    struct stat opened {};       // the file as it was then
};

// Opens the file at path without opening what it holds, so that nothing
// standing there can block: a path descriptor, enough to judge and start the
// file (also one that may be run but not read). Fails with the reason, which
// names the file: also "not a regular file".
quor::Result<ProgramFile, std::string> open_program(const std::filesystem::path& path);

// Why a start returned.
struct NotStarted {
    bool changed = false;   // the file is no longer what was checked: judge it again
    std::string reason;     // what failed, naming the file
    bool stopping = false;  // quor-core is ending: no start any more
};

// Whether path still names the file as it was opened, unchanged since.
bool still_at_path(const ProgramFile& file);

// Whether the file is a program that runs: a regular executable file that,
// started with the single argument `version`, ends with status 0 within
// `limit` and prints a line beginning "quor-core ". Fails with the reason,
// which names the file; when `stop` (a descriptor, or -1) becomes readable
// first, the program is ended and the check fails. Blocks the calling thread.
quor::Result<void, std::string> check_runs(const ProgramFile& file, std::chrono::milliseconds limit, int stop = -1);

// How a watch follows the program file.
struct Follow {
    // Work that the agent does not end under; asked every `recheck` while a
    // change waits, never before.
    std::function<bool()> busy;
    std::chrono::milliseconds recheck{500};
    // Right before the start: takes the agent off work in the same step that
    // finds none holding it (true), so that no work begins until take_back();
    // false while work holds it.
    std::function<bool()> hand_over;
    // Gives the agent its work back after a start that did not happen.
    std::function<void()> take_back;
    // Starts the checked program file in this process's place; returns only
    // when that did not happen, saying why.
    std::function<NotStarted(const ProgramFile&)> start;
    // How long the folder's notices must have stopped before the file is
    // judged (1 s; tests shorten it).
    std::chrono::milliseconds quiet{1000};
    // The time limit of check_runs.
    std::chrono::milliseconds check_limit{5'000};
};

// Follows the program file until it is removed. A change is judged once
// the notices about the file have stopped for `quiet` (writes count), also
// a change made before the watch began; while the folder holds the journal
// of an unfinished update (".update-journal") nothing is judged. Then,
// once busy() no longer holds, the file at the path is opened once and
// checked (check_runs): when it passed, still stands at the path unchanged
// and hand_over() takes the agent off work, it is started (how.start), and
// take_back() follows whenever the start returns. A file that changed
// during its check is judged again after the quiet time; work that began
// during the check is waited for, and then the file, unless it still stands
// there unchanged since it passed, is checked again. A file that does not pass, or whose start fails, is logged at WARN
// and the watch goes on until the file changes again; one that changed as
// it was started is judged again; after a start refused because quor-core
// is stopping, the watch only waits to be cancelled. Returns when the file
// was removed. Waits for ever when the folder cannot be watched.
// Cancellable, also during a check, whose program is then ended.
boost::asio::awaitable<void> follow(Program program, Follow how);

// Starts the checked file in place of this process with the program's
// arguments and environment (and so the same data folder). Every open
// descriptor above 2 is marked to close on the way, except the file's own
// when it is a script, whose interpreter reads it. The last steps before the
// start confirm that the path still names the file unchanged since it was
// opened (still_at_path; otherwise returns `changed`) and then ask
// may_start() (false: returns `stopping`); the new image starts with no
// signal blocked. Returns only when the file did not start; this process
// then goes on as before.
NotStarted restart(const Program& program, const ProgramFile& file, const std::function<bool()>& may_start);

}  // namespace quor_core::program_watch
