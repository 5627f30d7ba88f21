/*
 * Drives one runner process through a single exchange and turns what happens into a RunOutput or a
 * RunError. RunnerClient::run builds the request and sandbox spec on the awaiting task, then hands
 * them to a detached thread that executes run_blocking and posts the outcome back to the task's
 * executor. Inside run_blocking, talk does the pipe traffic while a second thread drains standard
 * error, and decide maps the collected Exchange to the result. Preempt is the state shared with
 * other threads: its flag and kill slot let a firing end the child at whatever stage the exchange
 * has reached.
 */
#include "core/runner_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/log.h"
#include "core/pack.h"
#include "proto/strict_json.h"

namespace quor_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string RunError::text() const {
    switch (kind) {
        case Kind::InputRejected: return "input rejected: " + message;
        case Kind::BundleInvalid: return "bundle invalid: " + message;
        case Kind::Failed: return "runner failed: " + message;
        case Kind::Preempted: return "pre-empted";
    }
    // Reached only if kind holds a value outside the enumerators; the switch has no default, so a
    // compiler can warn when a new Kind is left out.
    return message;
}

void Preempt::fire() {
    // The flag must be set before the mutex is taken. Whichever of fire and register_kill locks
    // second then sees the other's work: fire finds the slot filled, or register_kill finds the
    // flag set.
    s_->fired.store(true);
    std::lock_guard lock(s_->mu);
    if (s_->slot) (*s_->slot)();
}

void Preempt::register_kill(quor_sandbox::KillHandle kill) {
    std::lock_guard lock(s_->mu);
    s_->slot = std::move(kill);
    // A firing between the first look at the flag and now is not lost.
    if (s_->fired.load()) (*s_->slot)();
}

void Preempt::withdraw() {
    // Waits for a kill in progress in fire to return. A firing after this only sets the flag,
    // which run_blocking still looks at before it reports.
    std::lock_guard lock(s_->mu);
    s_->slot.reset();
}

namespace runner_client {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("quor_core::runner_client"); }

std::string base64(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
    // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                    static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        // High nibble first, so 0xA7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Length of the valid UTF-8 sequence at the start of s, or of its maximal
// invalid prefix as a negative number.
int utf8_sequence(std::string_view s) {
    // Reads s[0] unconditionally, so s must not be empty; lossy_utf8 checks that before each call.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    int need;
    // Range allowed for the next continuation byte. Only the first one is ever narrowed: E0 and F0
    // raise lo to refuse overlong forms, ED lowers hi to refuse surrogates, and F4 lowers hi to
    // stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5 and above, and stray continuation bytes cannot start a sequence, so each is
        // an invalid prefix of one byte.
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
        // The offending byte is not counted, because it may start a sequence of its own. For E2 82
        // 41 the loop accepts 82, stops at i = 2 and returns -2, leaving 41 to be read as "A".
        if (b < lo || b > hi) return -i;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// Blocks SIGPIPE on this thread for the exchange: a runner that closes its
// input early makes the write fail with EPIPE instead of ending quor-core.
// A SIGPIPE raised meanwhile is taken back before the mask is restored.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        // Remembers a SIGPIPE that was already waiting before the block, so the destructor leaves
        // that one for its owner.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        // This check and the removal must come before the old mask is restored; a SIGPIPE still
        // pending at that point would be delivered at once.
        sigemptyset(&pending);
        ::sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            // A zero timeout makes sigtimedwait a poll, so the destructor does not hang if the
            // signal is gone already.
            const timespec zero{0, 0};
            std::ignore = ::sigtimedwait(&pipe_, nullptr, &zero);  // ours, from a failed write
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
};

// How long the runner's standard error is still read once the runner has been
// reaped. What the runner wrote is in the pipe by then; a process it left
// behind may hold the pipe open (or keep writing) for ever, and must not hold
// the exchange with it.
constexpr std::chrono::milliseconds stderr_after_reap{500};

// Reads the runner's standard error to its end, keeping the first 64 KiB, so
// the runner never blocks on a full error pipe. Once `reaped` turns readable
// (its write end closed), reading stops at the end or stderr_after_reap later.
std::string drain(int fd, int reaped) {
    using Clock = std::chrono::steady_clock;
    std::string kept;
    char buf[16384];
    // Unset while the runner is alive, when poll waits without limit; set once, when the reaped
    // pipe reports its hang-up.
    std::optional<Clock::time_point> until;
    for (;;) {
        int timeout = -1;
        if (until) {
            // Rounded up, so a remainder of 0.3 ms waits 1 ms instead of becoming a zero timeout
            // that ends the loop ahead of the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
            timeout = static_cast<int>(std::max<std::int64_t>(0, left));
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {reaped, POLLIN, 0}};
        // Once the deadline is set, only fd is polled. The closed reaped pipe stays ready for good
        // and would turn the loop into a busy spin.
        const int ready = ::poll(p, until ? 1 : 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // nothing more in time (or poll failed)
        if (!until && p[1].revents != 0) until = Clock::now() + stderr_after_reap;
        // Only the reaped pipe woke us. Reading fd now could block, so go round again with the
        // deadline in force.
        if (p[0].revents == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Cannot underflow, since kept never grows past the limit. With 60000 bytes kept and 16384
        // read, room is 5536; the other bytes are dropped, but reading goes on to keep the pipe
        // empty.
        const std::size_t room = max_stderr_quote_bytes - kept.size();
        kept.append(buf, std::min(room, static_cast<std::size_t>(n)));
        // With a constant writer poll reports data every time and its timeout never runs out, so
        // the deadline is tested here as well.
        if (until && Clock::now() >= *until) break;  // a writer that never stops
    }
    // The cut at the limit can split a character; the conversion turns the broken tail into
    // U+FFFD.
    return lossy_utf8(kept);
}

std::string trim(std::string_view s) {
    const auto ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // A non-blank character exists at this point, so find_last_not_of finds one too. For "  ab\n"
    // b is 2 and the last is 3, which gives two characters.
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

using Millis = std::chrono::duration<double, std::milli>;

// What talk collected. Without pipe_error, response is set; with it, response may still be set, if
// only the output frame failed, so pipe_error must be looked at first.
struct Exchange {
    std::optional<std::string> pipe_error;
    std::optional<ipc::RunResponse> response;
    std::vector<std::uint8_t> output;
};

// Steps 7 to 10 of an exchange: request and input out, answer and output in;
// the first failure ends them.
Exchange talk(quor_sandbox::Spawned& child, const ipc::RunRequest& request, std::vector<std::uint8_t> input) {
    Exchange ex;
    const std::string req = request_json(request);
    auto wrote = ipc::write_frame(child.in.get(), {reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
    if (wrote) wrote = ipc::write_frame(child.in.get(), input);
    // Closed whether or not the writes worked, and before reading, so a runner that reads to the
    // end of its input is not left waiting while we wait for its answer.
    child.in.reset();
    input = {};
    if (!wrote) {
        ex.pipe_error = wrote.error().text;
        return ex;
    }
    auto answer = ipc::read_frame(child.out.get(), max_answer_bytes);
    if (!answer) {
        ex.pipe_error = answer.error().text;
        return ex;
    }
    auto parsed = parse_response(*answer);
    if (!parsed) {
        ex.pipe_error = parsed.error();
        return ex;
    }
    ex.response = std::move(*parsed);
    // Read whatever ok says: a runner that reports an error must send an output frame too, or its
    // message is replaced by a pipe error. The limit is the same one the request announced.
    auto output = ipc::read_frame(child.out.get(), request.max_output_bytes);
    if (!output) {
        ex.pipe_error = output.error().text;
        return ex;
    }
    ex.output = std::move(*output);
    return ex;
}

quor::Result<RunOutput, RunError> decide(Exchange ex, const quor::Result<int, quor::IoError>& waited,
                                         const std::string& stderr_text, quor_sandbox::SandboxLevel level) {
    // Checked before the answer, because a broken exchange makes the answer unusable. Only this
    // branch quotes the exit result and standard error; after a complete exchange neither affects
    // the outcome.
    if (ex.pipe_error) {
        const std::string exit = waited ? "Ok(" + std::to_string(*waited) + ")" : "Err(" + waited.error().text() + ")";
        return RunError::failed("pipe: " + *ex.pipe_error + "; exit " + exit + "; " + trim(stderr_text));
    }
    auto& r = *ex.response;
    if (r.ok) {
        return RunOutput{std::move(ex.output), r.output_format.value_or(""), r.units_device_milli, r.backend, level};
    }
    std::string message = r.message.value_or("");
    if (r.error_code == ipc::input_rejected) return RunError::input_rejected(std::move(message));
    if (r.error_code == ipc::bundle_invalid) return RunError::bundle_invalid(std::move(message));
    // An absent or unknown error_code ends here, so a new code shows up as Failed with its message
    // until it gets a branch of its own.
    return RunError::failed(std::move(message));
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const int n = utf8_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        // utf8_sequence does not return 0, so each pass shortens bytes and the loop ends. One
        // invalid prefix, even of three bytes, yields a single U+FFFD.
        bytes.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
    }
    return out;
}

ipc::RunRequest make_request(const std::vector<std::uint8_t>& keyset, const RunModel& model, std::string input_format,
                             std::optional<std::string> language) {
    ipc::RunRequest r;
    r.keyset_b64 = base64(keyset);
    r.manifest_b64 = base64(model.manifest_cose);
    r.expected_model_hash_hex = hex(model.hash);
    // A folder name that is not valid UTF-8 is changed by this, and the runner then gets a path
    // that differs from the one on disk.
    r.model_dir = lossy_utf8(model.dir.native());
    r.input_format = std::move(input_format);
    r.max_output_bytes = max_output_bytes;
    r.language = std::move(language);
    return r;
}

std::string request_json(const ipc::RunRequest& r) {
    // ordered_json keeps insertion order, so the order of the assignments below is the order on
    // the wire.
    nlohmann::ordered_json j;
    j["keyset_b64"] = r.keyset_b64;
    j["manifest_b64"] = r.manifest_b64;
    j["expected_model_hash_hex"] = r.expected_model_hash_hex;
    j["model_dir"] = r.model_dir;
    j["input_format"] = r.input_format;
    j["max_output_bytes"] = r.max_output_bytes;
    if (r.language) j["language"] = *r.language;
    // With the default handler dump throws on text that is not UTF-8; replace keeps this function
    // usable for any string.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

quor::Result<ipc::RunResponse, std::string> parse_response(std::span<const std::uint8_t> bytes) {
    const auto doc = strict_json::parse(bytes, strict_json::Keys::unique);
    if (!doc) return quor::Err(std::string("struct RunResponse: not a JSON text"));
    if (!doc->is_object()) return quor::Err(std::string("struct RunResponse: expected an object"));
    ipc::RunResponse r;
    const auto ok = doc->find("ok");
    if (ok == doc->end()) return quor::Err(std::string("struct RunResponse: missing field ok"));
    if (!ok->is_boolean()) return quor::Err(std::string("struct RunResponse: ok must be a boolean"));
    r.ok = ok->get<bool>();
    const std::pair<const char*, std::optional<std::string>*> texts[] = {
        {"error_code", &r.error_code}, {"message", &r.message}, {"output_format", &r.output_format},
        {"backend", &r.backend}};
    for (const auto& [key, slot] : texts) {
        const auto it = doc->find(key);
        // Null counts as absent and leaves the optional empty. Keys not looked up here are
        // ignored, not refused.
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_string()) return quor::Err(std::string("struct RunResponse: ") + key + " must be a string or null");
        *slot = it->get<std::string>();
    }
    const auto units = doc->find("units_device_milli");
    if (units != doc->end() && !units->is_null()) {
        // Refuses -1 as well as 2.0, which the parser stores as a floating-point number.
        if (!units->is_number_unsigned())
            return quor::Err(std::string("struct RunResponse: units_device_milli must be an unsigned integer or null"));
        r.units_device_milli = units->get<std::uint64_t>();
    }
    return r;
}

std::vector<std::pair<std::string, std::string>> runtime_sandbox(std::string_view runtime,
                                                                 const std::optional<fs::path>& pack_dir) {
    if (runtime != "onnxruntime" || !pack_dir) return {};
    const auto pack = accel::ort_pack();
    // A build without a pack becomes a no_pack error, so both reasons go through the same warning
    // and the run goes on without the variable.
    const auto checked = pack ? accel::verify_files(*pack_dir, pack->files)
                              : quor::Result<std::vector<fs::path>, accel::PackError>(accel::PackError::no_pack());
    if (!checked) {
        logger()->warn("runtime pack at {} not used: {}", pack_dir->string(), checked.error().text());
        return {};
    }
    return {{"QUOR_ORT_PACK_DIR", lossy_utf8(pack_dir->native())}};
}

quor::Result<RunOutput, RunError> run_blocking(const fs::path& exe, const quor_sandbox::SandboxSpec& spec,
                                               const ipc::RunRequest& request, std::vector<std::uint8_t> input,
                                               Preempt preempt) {
    if (preempt.fired()) return RunError::preempted();
    const auto started = std::chrono::steady_clock::now();
    // Declared before the pipe ends and the child, so it is destroyed after them and the mask
    // holds until they are closed.
    SigpipeBlock no_sigpipe;
    // Closed once the runner has been reaped: the error reader's cue to finish.
    int reaped_ends[2];
    // O_CLOEXEC keeps the write end out of executed programs. A copy held elsewhere would delay
    // the hang-up that tells drain the runner has been reaped.
    if (::pipe2(reaped_ends, O_CLOEXEC) != 0) return RunError::failed("spawn: " + quor::io_error("pipe", errno).text());
    const quor::UniqueFd reaped_read(reaped_ends[0]);
    quor::UniqueFd reaped_write(reaped_ends[1]);
    auto spawned = quor_sandbox::unix::spawn(exe.string(), {"run"}, spec, true);
    if (!spawned) return RunError::failed("spawn: " + spawned.error().text());
    auto& child = *spawned;
    logger()->debug("runner spawned in {:.1f}ms ({}{})", Millis(std::chrono::steady_clock::now() - started).count(),
                    quor_sandbox::level_name(child.level), child.own_pids ? "" : ", no PID namespace");
    // Comes after the spawn, as there is no process to kill earlier; a firing since the check at
    // the top is caught inside register_kill.
    preempt.register_kill(child.process->kill_handle());

    // Written by the drainer thread through a reference, so it must outlive that thread and may be
    // read only after the join.
    std::string stderr_text;
    std::thread drainer;
    try {
        drainer = std::thread(
            [fd = child.err.get(), reaped = reaped_read.get(), &stderr_text] { stderr_text = drain(fd, reaped); });
    } catch (const std::exception&) {
        child.err.reset();  // no thread to read it: the runner's error writes fail instead of blocking
    }
    // The drainer is already running here: a runner that fills its error pipe before answering
    // would otherwise block while we wait for the answer.
    Exchange ex = talk(child, request, std::move(input));
    child.out.reset();  // whatever the runner still writes fails, so it cannot block the wait below
    const auto waited = child.process->wait();
    logger()->debug("runner finished in {:.1f}ms", Millis(std::chrono::steady_clock::now() - started).count());
    preempt.withdraw();
    // Must come before the join. If a leftover process holds standard error open, drain waits
    // without limit until this end closes, and the join would wait with it.
    reaped_write.reset();
    if (drainer.joinable()) drainer.join();

    // A firing wins over everything else, even a complete answer, so the broken pipe a kill causes
    // is not reported as a runner failure.
    if (preempt.fired()) return RunError::preempted();
    return decide(std::move(ex), waited, stderr_text, child.level);
}

}  // namespace runner_client

asio::awaitable<quor::Result<RunOutput, RunError>> RunnerClient::run(std::vector<std::uint8_t> keyset, RunModel model,
                                                                    std::string input_format,
                                                                    std::vector<std::uint8_t> input,
                                                                    std::optional<std::string> language,
                                                                    Preempt preempt) const {
    using Outcome = quor::Result<RunOutput, RunError>;
    // Takes model by reference and copies from it, so model.runtime is still intact for the next
    // line.
    auto request = runner_client::make_request(keyset, model, std::move(input_format), std::move(language));
    quor_sandbox::SandboxSpec spec{runner_client::runtime_sandbox(model.runtime, pack_dir_), data_limit_bytes};
    // Owns copies of all it needs, exe_ included, so the exchange does not depend on this
    // RunnerClient staying alive. It moves its captures out and can therefore be called only once.
    auto init = [exe = exe_, spec = std::move(spec), request = std::move(request), input = std::move(input),
                 preempt = std::move(preempt)](auto handler) mutable {
        // The thread starts, waits for and reaps the child: the child's
        // parent-death signal is tied to it.
        auto work = [h = std::move(handler), exe = std::move(exe), spec = std::move(spec),
                     request = std::move(request), input = std::move(input),
                     preempt = std::move(preempt)]() mutable {
            std::optional<Outcome> out;
            try {
                out.emplace(runner_client::run_blocking(exe, spec, request, std::move(input), preempt));
            } catch (const std::exception& e) {
                // Whatever escapes run_blocking still becomes a result; an exception leaving the
                // detached thread would terminate the process, and the awaiting task would get no
                // answer.
                out.emplace(RunError::failed(std::string("join: ") + e.what()));
            }
            // Fetched before h is moved into the posted function. Posting resumes the task on its
            // own executor, not on this short-lived thread.
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), o = std::move(*out)]() mutable { std::move(h)(std::move(o)); });
        };
        // Held by shared_ptr so that the work survives a failed thread start. Moved straight into
        // the thread, it would be destroyed with the failed constructor, handler included, and the
        // fallback would have nothing to run.
        auto job = std::make_shared<decltype(work)>(std::move(work));
        try {
            std::thread([job] { (*job)(); }).detach();
        } catch (const std::exception&) {
            (*job)();  // no thread to be had: run it here rather than lose the caller
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(init, asio::use_awaitable);
}

}  // namespace quor_core
