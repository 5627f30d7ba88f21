// One job of quor-runner's run mode: read the request, confine the process,
// read and check the input, verify and load the signed model bundle, run the
// backend and answer. Every failure becomes an error answer; only a failure
// to write the answer is reported to the caller. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "proto/result.h"
#include "runner/ipc.h"

namespace job {

struct Answer {
    ipc::RunResponse response;
    std::vector<std::uint8_t> output;  // empty after an error
};

// Runs the job on the request frames read from in_fd. Never fails as a
// function. Confines the process irreversibly once the request was read.
Answer handle(int in_fd);

// Runs handle and writes the answer's two frames to out_fd. Returns the
// answer's ok flag, or the first writing error (the output frame is then
// not written).
quor::Result<bool, ipc::FrameError> serve(int in_fd, int out_fd);

}  // namespace job
