// The confined start of one child process (quor-runner): a cleaned
// environment, resource limits, death with the parent, no new privileges, a
// lower priority and, where the system allows it, new user, network and IPC
// namespaces and a PID namespace whose first process it is, so that any
// process it starts dies with it. The child gets piped standard streams and no
// other descriptor.
// spawn and wait run on the caller's thread; a KillHandle may be called from
// any thread. The thread that calls spawn must outlive the child: the
// parent-death signal is tied to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/result.h"
#include "proto/sys.h"

namespace quor_sandbox {

// The kind of confinement a child was started with. This start produces only
// LinuxUserns, LinuxSeccompLandlock and None.
enum class SandboxLevel { WindowsLpac, WindowsAppcontainer, LinuxUserns, LinuxSeccompLandlock, MacosSandboxExec, None };

// The level's name as the status record shows it ("LinuxUserns").
std::string_view level_name(SandboxLevel level);

// What the caller adds to a start.
struct SandboxSpec {
    // Added after the allow-listed variables, in order; a later pair replaces
    // an earlier variable of the same name.
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::uint64_t data_limit = 0;  // RLIMIT_DATA, soft and hard, in bytes
};

// Sends SIGKILL to one child. Copies share the child; calling it after the
// child was reaped does nothing, so a reused process id is never signalled.
using KillHandle = std::function<void()>;

// A started child.
class SandboxProcess {
public:
    virtual ~SandboxProcess() = default;
    // Blocks until the child has ended and reaps it: the exit code, -1 when a
    // signal ended it, or the error of the status query (the handle stays usable).
    virtual quor::Result<int, quor::IoError> wait() = 0;
    virtual KillHandle kill_handle() = 0;
};

// A started child with its three pipe ends: in writes to the child's standard
// input, out and err read its standard output and error. Closing in (reset())
// ends the child's input.
struct Spawned {
    quor::UniqueFd in;
    quor::UniqueFd out;
    quor::UniqueFd err;
    std::unique_ptr<SandboxProcess> process;
    SandboxLevel level = SandboxLevel::None;
    bool own_pids = false;  // the child is the first process of a PID namespace of its own
};

namespace unix {

// Variables copied from the parent, in this order, when set and valid UTF-8.
// The last two are the log filter quor-core reads and the stack-trace switch.
inline constexpr std::string_view allowed_env[] = {
    "SystemRoot", "SYSTEMROOT", "windir", "PATH", "LANG", "TZ", "USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP",
    "QUOR_LOG", "QUOR_BACKTRACE"};

// Everything a start does, decided before the fork so that the child only
// carries it out.
struct LaunchPlan {
    std::string program;           // absolute path that is executed
    std::string cwd;               // the program's folder
    std::vector<std::string> argv;  // argv[0] is the program path, then the arguments
    std::vector<std::string> envp;  // "NAME=VALUE"
    bool confine = false;          // limits, parent death, no new privileges, nice 10
    bool new_namespaces = false;   // started in new user, network and IPC namespaces
    bool new_pids = false;         // ... and a new PID namespace (only with new_namespaces)
    std::uint64_t data_limit = 0;
    SandboxLevel level = SandboxLevel::None;
};

// The plan for program (made absolute against the current directory) with
// args, spec and the parent's environment parent_env ("NAME=VALUE" entries; a
// repeated name keeps its first value, as getenv does). userns and pidns are
// the probe's answers and only count when confine is set (pidns only with
// userns). Pure: reads no global state.
LaunchPlan make_plan(const std::string& program, const std::vector<std::string>& args, const SandboxSpec& spec,
                     bool confine, bool userns, bool pidns, const std::vector<std::string>& parent_env);

// Starts program with args: make_plan over this process's environment, then
// the start. A program that cannot be executed, a working directory that
// cannot be entered or namespaces that cannot be made are returned as that
// error ("{step}: {system text}"), and then no child remains.
quor::Result<Spawned, quor::IoError> spawn(const std::string& program, const std::vector<std::string>& args,
                                           const SandboxSpec& spec, bool confine);

// Whether this process can start a child in new user, network and IPC
// namespaces, and whether such a child can also have a PID namespace of its
// own: probed once per process by children started that way, on first use,
// also under concurrent first calls. Where the PID namespace cannot be had
// the child starts without it (the runner's system-call filter still keeps it
// from starting processes).
bool userns_available();
bool pidns_available();

// How many probes this process ran (tests).
int probe_runs();

}  // namespace unix
}  // namespace quor_sandbox
