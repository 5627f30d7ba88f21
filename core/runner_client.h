// quor-core's side of the runner pipe protocol: one confined quor-runner per
// job or benchmark segment, one request and one input written, one answer and
// one output read, the outcome mapped to RunOutput or RunError. A Preempt
// handle lets the session kill a running runner from any thread. RunnerClient
// is immutable and shared; each exchange runs on a thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/result.h"
#include "runner/ipc.h"
#include "sandbox/sandbox.h"

namespace quor_core {

// A successful run.
struct RunOutput {
    std::vector<std::uint8_t> output;                // at most max_output_bytes
    std::string output_format;                       // empty when the answer named none
    std::optional<std::uint64_t> units_device_milli;
    std::optional<std::string> backend;
    quor_sandbox::SandboxLevel sandbox = quor_sandbox::SandboxLevel::None;
};

// A failed run; text() is the display form.
struct RunError {
    enum class Kind { InputRejected, BundleInvalid, Failed, Preempted };
    Kind kind = Kind::Failed;
    std::string message;  // empty for Preempted

    static RunError input_rejected(std::string m) { return {Kind::InputRejected, std::move(m)}; }
    static RunError bundle_invalid(std::string m) { return {Kind::BundleInvalid, std::move(m)}; }
    static RunError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
    static RunError preempted() { return {Kind::Preempted, {}}; }

    // "input rejected: {}", "bundle invalid: {}", "runner failed: {}", "pre-empted".
    std::string text() const;
    bool operator==(const RunError&) const = default;
};

// The pre-emption handle of one job or benchmark task. Copies share it. Once
// fired it stays fired: a run under it that has not started returns
// Preempted without starting a process, one under way is killed.
class Preempt {
public:
    Preempt() : s_(std::make_shared<Shared>()) {}

    // Sets the flag, then kills the registered runner, if any.
    void fire();
    bool fired() const { return s_->fired.load(); }

    // The exchange's side: a child's kill handle goes in (and is called at
    // once when the handle has fired already), and leaves at the end.
    void register_kill(quor_sandbox::KillHandle kill);
    void withdraw();

private:
    struct Shared {
        std::atomic<bool> fired{false};
        std::mutex mu;
        std::optional<quor_sandbox::KillHandle> slot;
    };
    std::shared_ptr<Shared> s_;
};

// What one run needs of a cached model.
struct RunModel {
    std::vector<std::uint8_t> manifest_cose;  // manifest.cose as stored
    std::filesystem::path dir;                // the entry's folder
    std::array<std::uint8_t, 32> hash{};      // the model hash
    std::string runtime;                      // the manifest's runtime
};

class RunnerClient {
public:
    static constexpr std::uint64_t data_limit_bytes = 8589934592ULL;  // 8 GiB

    RunnerClient(std::filesystem::path exe, std::optional<std::filesystem::path> pack_dir)
        : exe_(std::move(exe)), pack_dir_(std::move(pack_dir)) {}

    // One exchange with a new runner: builds the request from the verified
    // key set bytes and the model, checks the runtime pack, and runs
    // run_blocking on a thread of its own. Abandoning the awaiting task does
    // not stop the exchange; only firing preempt does.
    boost::asio::awaitable<quor::Result<RunOutput, RunError>> run(std::vector<std::uint8_t> keyset, RunModel model,
                                                                  std::string input_format,
                                                                  std::vector<std::uint8_t> input,
                                                                  std::optional<std::string> language,
                                                                  Preempt preempt) const;

    const std::filesystem::path& exe() const { return exe_; }
    const std::optional<std::filesystem::path>& pack_dir() const { return pack_dir_; }

private:
    std::filesystem::path exe_;
    std::optional<std::filesystem::path> pack_dir_;
};

namespace runner_client {

inline constexpr std::uint64_t max_output_bytes = 67108864;    // 64 MiB
inline constexpr std::size_t max_answer_bytes = 1048576;       // the answer document
inline constexpr std::size_t max_stderr_quote_bytes = 65536;   // kept of the runner's standard error

// The request for a run on model: Base64 of the key set and manifest, the
// hash in lowercase hex, the folder as text, the 64 MiB output limit.
ipc::RunRequest make_request(const std::vector<std::uint8_t>& keyset, const RunModel& model,
                             std::string input_format, std::optional<std::string> language);

// The request as compact JSON, keys in protocol order, "language" left out
// when there is none; text that is not UTF-8 is written with U+FFFD.
std::string request_json(const ipc::RunRequest& r);

// Reads an answer document strictly: one object, "ok" a boolean, the other
// keys absent, null or of their type, no key twice. The error is the reason.
quor::Result<ipc::RunResponse, std::string> parse_response(std::span<const std::uint8_t> bytes);

// The extra environment of a run on runtime: QUOR_ORT_PACK_DIR when the
// runtime is "onnxruntime", a pack folder is configured and every pinned file
// of this build's pack matches in it. A pack that fails the check is logged
// ("runtime pack at {} not used: {}") and left out. Checked again every call.
std::vector<std::pair<std::string, std::string>> runtime_sandbox(std::string_view runtime,
                                                                 const std::optional<std::filesystem::path>& pack_dir);

// One exchange on the calling thread, start to end (the thread must live
// until it returns). Never throws; SIGPIPE cannot end the process meanwhile.
// It returns soon after the runner has ended, whatever else may still hold
// the runner's standard error open.
quor::Result<RunOutput, RunError> run_blocking(const std::filesystem::path& exe, const quor_sandbox::SandboxSpec& spec,
                                               const ipc::RunRequest& request, std::vector<std::uint8_t> input,
                                               Preempt preempt);

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace runner_client
}  // namespace quor_core
