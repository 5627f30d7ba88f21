#include "runner/job.h"

#include <string>

#include "runner/harden.h"
#include "runner/input.h"

namespace job {
namespace {

using ipc::RunResponse;

Answer fail(const char* code, std::string message) { return Answer{RunResponse::error(code, std::move(message)), {}}; }

// The notes as a list of quoted strings: ["a", "b \"c\""].
std::string quoted_list(const std::vector<std::string>& notes) {
    std::string out = "[";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : notes[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// The job is refused unless the filter is in force and Landlock is at least
// partly enforced; the filter is judged first.
std::optional<Answer> judge_confinement(const harden::HardenReport& report) {
    if (!report.seccomp) {
        return fail(ipc::sandbox_error, "seccomp filter not applied: " + quoted_list(report.notes));
    }
    const std::string landlock = report.landlock.value_or("");
    if (landlock.find("FullyEnforced") == std::string::npos && landlock.find("PartiallyEnforced") == std::string::npos) {
        return fail(ipc::sandbox_error,
                    "Landlock not enforced (" + landlock + "): this kernel cannot isolate the user's files");
    }
    return std::nullopt;
}

// Verification of the bundle, the backend and the output check.
Answer run_model(const ipc::RunRequest&, std::vector<std::uint8_t>) {
    return fail(ipc::runtime_error, "runtime error: model bundles are not supported in this build");
}

}  // namespace

Answer handle(int in_fd) {
    ipc::RunRequest request;
    {
        // The header buffer is released once the document is read.
        auto header = ipc::read_frame(in_fd, ipc::max_request_bytes);
        if (!header) return fail(ipc::runtime_error, "bad request header");
        auto parsed = ipc::RunRequest::parse(*header);
        if (!parsed) return fail(ipc::runtime_error, "bad request header");
        request = std::move(*parsed);
    }
    // Confined before the input is read, so that nothing the input can make
    // the runner do escapes the confinement.
    const harden::HardenReport report = harden::apply(request.model_dir);
    if (auto refused = judge_confinement(report)) return std::move(*refused);

    auto input = ipc::read_frame(in_fd, ipc::max_input_bytes);
    if (!input) return fail(ipc::runtime_error, "input frame: " + input.error().text);
    // The cheap input check comes before any model file is read.
    if (auto checked = input::validate(request.input_format, *input); !checked) {
        return fail(ipc::input_rejected, checked.error().text());
    }
    return run_model(request, std::move(*input));
}

quor::Result<bool, ipc::FrameError> serve(int in_fd, int out_fd) {
    const Answer answer = handle(in_fd);
    QUOR_TRY(ipc::write_frame(out_fd, answer.response.to_json()));
    QUOR_TRY(ipc::write_frame(out_fd, answer.output));
    return answer.response.ok;
}

}  // namespace job
