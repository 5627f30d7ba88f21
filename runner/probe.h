// The sandbox self-test of quor-runner: confines the process as a job does
// (unless told not to), tries the operations named on the command line and
// reports for each whether it succeeded, with the confinement report.
// Single-threaded; never reads standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runner/harden.h"

namespace probe {

// The options after "probe". Repeatable options collect lists; the others
// keep their last value.
struct ProbeArgs {
    std::vector<std::string> connect;    // --connect ADDR:PORT
    std::optional<std::string> dns;      // --dns HOST
    std::vector<std::string> read;       // --read FILE
    std::vector<std::string> write_dir;  // --write-dir DIR
    bool spawn = false;                  // --spawn
    std::vector<std::string> ipc;        // --ipc SOCKET-PATH
    std::vector<std::string> list;       // --list DIR
    bool write_temp = false;             // --write-temp
    std::optional<std::uint64_t> alloc_mb;  // --alloc-mb N
    std::vector<std::string> load_dll;   // --load-dll LIB
    bool cuda = false;                   // --cuda
    bool metal = false;                  // --metal
    std::vector<std::string> stat;       // --stat PATH
    std::vector<std::int32_t> procargs;  // --procargs PID
    std::vector<std::string> mach;       // --mach NAME
    std::vector<std::int32_t> signal;    // --signal PID
    std::optional<std::uint64_t> spin_ms;  // --spin-ms N
    std::optional<std::string> model_dir;  // --model-dir DIR
    bool no_harden = false;              // --no-harden

    // Never fails: unknown words are skipped; a value option takes the next
    // word whatever it is; see the option table for missing or bad values.
    static ProbeArgs parse(std::span<const std::string> args);
};

// One tried operation: error is empty exactly when ok is true.
struct Attempt {
    std::string target;
    bool ok = false;
    std::optional<std::string> error;
};

struct CpuSpin {
    std::uint64_t wall_ms = 0;
    std::uint64_t cpu_ms = 0;
};

// Members in the order of the printed report; null or empty when the option
// was not given.
struct ProbeReport {
    std::vector<Attempt> net_connect;
    std::optional<Attempt> dns;
    std::vector<Attempt> file_read;
    std::vector<Attempt> file_write;
    std::optional<Attempt> spawn;
    harden::HardenReport harden;
    std::vector<Attempt> ipc_connect;
    std::vector<Attempt> dir_list;
    std::optional<Attempt> temp_write;
    std::optional<Attempt> alloc;
    std::optional<CpuSpin> cpu;
    std::vector<Attempt> dll_load;
    std::optional<Attempt> cuda;
    std::optional<Attempt> metal;
    std::vector<Attempt> stat;
    std::vector<Attempt> procargs;
    std::vector<Attempt> mach_lookup;
    std::vector<Attempt> signal;
};

// Builds an attempt from its target and the failure text (none on success).
Attempt attempt(std::string target, std::optional<std::string> failure);

// Confines the process (unless no_harden) and runs every requested attempt;
// no failure stops the test.
ProbeReport run(const ProbeArgs& args);

// The report as one line of compact JSON, without the line feed. Bytes that
// are not UTF-8 (in paths, say) are written as U+FFFD.
std::string to_json(const ProbeReport& report);

}  // namespace probe
