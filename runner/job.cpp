#include "runner/job.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "runner/backends/backends.h"
#include "runner/bundle.h"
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

Answer bundle_refused(const bundle::BundleError& e) { return fail(ipc::bundle_invalid, e.text()); }

Answer backend_failed(const backends::BackendError& e) {
    switch (e.kind()) {
        case backends::BackendError::Kind::input:
            return fail(ipc::input_rejected, e.text());
        case backends::BackendError::Kind::unsupported:
            return fail(ipc::unsupported_runtime, e.detail() + "/" + e.format());
        case backends::BackendError::Kind::bundle:
            return fail(ipc::bundle_invalid, e.text());
        case backends::BackendError::Kind::runtime:
            break;
    }
    return fail(ipc::runtime_error, e.text());
}

// Verifies and loads the bundle from the runner's own trust roots, then runs
// the backend and checks the output's size.
Answer run_model(const ipc::RunRequest& request, const std::vector<std::uint8_t>& input, std::uint64_t free_huge) {
    // Decoded in this order: key set, manifest, hash; the first failure answers.
    auto keyset = bundle::decode_b64(request.keyset_b64);
    if (!keyset) return bundle_refused(keyset.error());
    auto manifest = bundle::decode_b64(request.manifest_b64);
    if (!manifest) return bundle_refused(manifest.error());
    auto expected = bundle::decode_hash_hex(request.expected_model_hash_hex);
    if (!expected) return bundle_refused(expected.error());
    auto loaded = bundle::load(*keyset, *manifest, *expected, request.model_dir, free_huge);
    if (!loaded) return bundle_refused(loaded.error());
    // The agent named the format before the model was known; the signed manifest decides.
    if (request.input_format != loaded->manifest.input_format) {
        return fail(ipc::input_rejected, "input format does not match the model");
    }
    auto output = backends::run(*loaded, input, request.language);
    if (!output) return backend_failed(output.error());
    // A frame carries at most 256 MiB: a longer output could not follow an ok answer.
    const std::uint64_t limit = std::min<std::uint64_t>(request.max_output_bytes, ipc::max_frame_bytes);
    if (output->bytes.size() > limit) return fail(ipc::runtime_error, "output exceeds limit");
    Answer ok;
    ok.response.ok = true;
    ok.response.output_format = std::move(output->media_type);
    ok.response.units_device_milli = output->units;
    ok.response.backend = std::move(output->backend);
    ok.output = std::move(output->bytes);
    return ok;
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
    // Read while the runner may still: how much memory lies free in huge pages.
    const std::uint64_t free_huge = bundle::free_huge_bytes_now();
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
    return run_model(request, *input, free_huge);
}

quor::Result<bool, ipc::FrameError> serve(int in_fd, int out_fd) {
    // Running out of memory anywhere in the job is the runner's failure, not
    // the input's; what was allocated is released before the answer is built.
    Answer answer;
    try {
        answer = handle(in_fd);
    } catch (const std::bad_alloc&) {
        answer = fail(ipc::runtime_error, "out of memory");
    }
    QUOR_TRY(ipc::write_frame(out_fd, answer.response.to_json()));
    QUOR_TRY(ipc::write_frame(out_fd, answer.output));
    return answer.response.ok;
}

}  // namespace job
