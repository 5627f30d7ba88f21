// Running a short helper program and capturing its standard output, with a
// bound on both the time and the bytes kept. The child starts with standard
// input and standard error on the null device, standard output on a pipe, no
// other descriptor, SIGPIPE at its default and no blocked signals; when the
// bound passes it is killed and reaped. Thread-safe; blocks the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"

namespace quor::command {

struct Output {
    int exit_status = 0;  // the status the program passed to exit
    std::string out;      // standard output, at most the byte bound given
};

struct Failure {
    enum class Kind { start, io, timed_out, signalled, stopped } kind = Kind::start;
    std::string text;  // e.g. "loginctl: timed out after 2000 ms"
};

// Finds an executable `name` in the directories of a PATH value, as execvp
// does (an empty element is the current directory; an unset PATH is the
// system's default). A name with a slash is taken as it is.
std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path_env);

// Runs program with args (argv[0] is the program's file name) in the
// environment of this process. Output past out_limit bytes is read and
// dropped. Fails when the program cannot be started, when reading its output
// fails, when it is still running after `limit` (then it is killed), or when
// a signal ended it.
Result<Output, Failure> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, std::size_t out_limit);

// As run, for the program file open at descriptor `file`, named `name` in
// failures: the very file is started, whatever stands at its path by then.
// The child holds it as descriptor 3 (so that a script's interpreter can read
// it), and no other descriptor besides 0 to 2. When `stop` (a descriptor, or
// -1 for none) becomes readable, the program is killed and the run fails
// with `stopped`.
Result<Output, Failure> run_file(int file, const std::filesystem::path& name, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, std::size_t out_limit, int stop = -1);

}  // namespace quor::command
