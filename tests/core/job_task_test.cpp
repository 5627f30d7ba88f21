// The job task against an in-memory job storage, the model cache on disk and
// the built quor-runner (or stand-in runners for the runner's refusals).
#include "core/job_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "tests/core/await_now.h"
#include "proto/cbor.h"
#include "proto/keys.h"
#include "proto/trust.h"
#include "tests/core/log_capture.h"

namespace quor_core::job {
namespace {

namespace fs = std::filesystem;
namespace pb = quor_proto::pb;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The media type the test leases put in the envelope's input_format. The output-shape test uses it
// too, where it leads to an embed result, while an audio/flac format leads to a transcript.
constexpr std::string_view batch_type = "application/vnd.quor.embed-batch.v1+json";
// Start of the fake server clock, in milliseconds. SetUp puts now_ back to it, and each reading
// adds 5, so the first value a job sees is t0 + 5 and never t0 itself.
constexpr std::uint64_t t0 = 1'800'000'000'000;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads the whole file in binary mode. A file that cannot be opened gives an empty vector and no
// error, so a missing fixture file shows up later, in the check that uses the bytes.
Bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const auto s = ss.str();
    return {s.begin(), s.end()};
}

// The job storage: answers GETs of the input and PUTs of the output, and
// keeps every request it saw.
class FakeStorage final : public http::Transport {
public:
    struct Seen {
        std::string method, url;
        http::Headers headers;
        bool follow_redirects = true;
        std::string body;
    };
    // What the storage will answer. Tests change these before run(), since send() reads them
    // without the lock. With chunk at 1000, an input of 2,500 bytes reaches the sink as 1,000,
    // 1,000 and 500 bytes, so a receiver has to cope with a body in pieces.
    Bytes input;
    std::uint16_t get_status = 200;
    std::uint16_t put_status = 201;
    std::size_t chunk = 1000;

    asio::awaitable<quor::Result<http::Response, http::Error>> send(http::Request req) override {
        {
            // The request is recorded before it is answered, so seen() also counts requests that
            // end in an error status or an abort. The scope ends the lock before the sink is
            // called, which keeps the receiver's code from running under mu_.
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.url, req.headers, req.follow_redirects, req.body.value_or("")});
        }
        http::Response r;
        if (req.method == "PUT") {
            r.status = put_status;
            co_return r;
        }
        r.status = get_status;
        // An error status comes back without a body: the sink is not called and body_bytes keeps
        // its initial value.
        if (get_status != 200) co_return r;
        for (std::size_t at = 0; at < input.size(); at += chunk) {
            const auto n = std::min(chunk, input.size() - at);
            // A sink that returns false ends the transfer at once with an aborted error, and the
            // refused piece is not added to body_bytes. An input one byte longer than its envelope
            // is meant to take this path.
            if (!req.sink({reinterpret_cast<const std::byte*>(input.data() + at), n}))
                co_return quor::Err(http::Error{http::ErrorKind::aborted, "aborted by the receiver"});
            r.body_bytes += n;
        }
        co_return r;
    }
    // Returns a copy made under the lock, so a caller can keep and index it while requests are
    // still being added.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

std::optional<std::string> header(const FakeStorage::Seen& s, std::string_view name) {
    return http::header(s.headers, name);
}

// One bundle for the whole suite, made by the test operator's tools.
class JobTask : public ::testing::Test {
protected:
    // The bundle is made once and stays in fixture_. SetUp copies it into a directory of its own,
    // so a test may damage its cached model or have it evicted without spoiling the next test.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/quor-job-task-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        fixture_ = tmpl;
        const std::string cmd = "/usr/bin/python3 " QUOR_SOURCE_DIR "/tests/core/runner_bundle.py " +
                                fixture_.string() + " " QUOR_SOURCE_DIR "/tests/tools";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(fixture_); }

    // The table tests also call this by hand, once per case, so it must reset whatever an earlier
    // run left behind: the recorded calls, the heartbeat flag, the clock and the runner. The
    // device key is the exception: it stays the same for the life of the test object.
    void SetUp() override {
        storage_ = std::make_shared<FakeStorage>();
        status_ = std::make_shared<StatusHub>();
        proofs_.clear();
        forgotten_.clear();
        heartbeats_.clear();
        report_after_heartbeat_ = false;
        now_ = t0;
        char tmpl[] = "/tmp/quor-job-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The cached entry: the bundle's files and manifest.cose in models/<hex>.
        std::ifstream hash_file(fixture_ / "bert.hash");
        std::string hex;
        hash_file >> hex;
        // The entry has to be complete, under a directory named by the model hash in hex, before
        // load_index runs. The check after loading stops the test here if the registry did not
        // take it up.
        const fs::path entry = dir_ / "models" / hex;
        fs::create_directories(entry);
        fs::copy(fixture_ / "bert", entry, fs::copy_options::recursive);
        fs::copy_file(fixture_ / "bert.manifest.cose", entry / "manifest.cose");
        // Two hex digits make one byte: for i = 1 the digits at positions 2 and 3 are read, so
        // "0a" there gives model_hash_[1] = 10.
        for (std::size_t i = 0; i < model_hash_.size(); ++i)
            model_hash_[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));

        const auto roots = quor_proto::trust::trust_roots();
        ASSERT_TRUE(roots.ok());
        auto keyset = quor_proto::trust::verify_keyset(slurp(fixture_ / "keyset.cose"), *roots, 0);
        ASSERT_TRUE(keyset.ok());
        registry_ = std::make_shared<Registry>(dir_ / "models", 1ULL << 30);
        await_now(registry_->load_index(*keyset));
        ASSERT_TRUE(registry_->get(model_hash_).has_value());

        // lease() computes the envelope's size and hash from this field at the moment it is
        // called. A test that edits the input afterwards therefore gets an envelope that no longer
        // matches it.
        storage_->input = slurp(fixture_ / "batch.json");
        deps_ = std::make_shared<JobDeps>();
        deps_->device_key = key_;
        deps_->registry = registry_;
        deps_->runner = std::make_shared<RunnerClient>(QUOR_RUNNER_EXE, std::nullopt);
        deps_->keyset = keyset->raw;
        deps_->http = storage_;
        deps_->status = status_;
        // Stands in for real signing. It notes what the job asked a proof for and returns
        // "proof-1", "proof-2" and so on in call order, so a header seen by the storage can be
        // matched with the entry in proofs_ that produced it.
        deps_->make_proof = [this](const std::string& lease, std::string_view method, const std::string& url,
                                   std::optional<quor_proto::Hash32> body) -> quor::Result<std::string, LeaseError> {
            // The job runs on the runtime's worker threads, so the recording is done under mu_.
            // The tests read proofs_ and forgotten_ without it, which is sound only after run()
            // has returned.
            std::lock_guard lock(mu_);
            proofs_.push_back({lease, std::string(method), url, body});
            return "proof-" + std::to_string(proofs_.size());
        };
        deps_->forget = [this](const std::string& lease) {
            std::lock_guard lock(mu_);
            forgotten_.push_back(lease);
        };
        // The load of 1.0 lets the eviction test recognise that the heartbeat it receives was
        // built by this callback.
        deps_->busy_heartbeat = [] {
            pb::Heartbeat hb;
            hb.load = 1.0F;
            return hb;
        };
        // Reading the clock moves it on by 5 ms, so two readings are never equal. Start and end
        // times differ and elapsed_ms is above zero without any sleeping in the tests.
        deps_->server_now = [this] { return now_ += 5; };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Builds a fresh lease on each call, with the same ids each time. That is why tests can
    // compare a report with lease().job_id instead of keeping the lease they passed to run().
    GrantedLease lease() const {
        GrantedLease l;
        l.job_id = "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
        l.lease_id = "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9";
        l.input_url = "http://storage.test/in/1";
        l.output_url = "http://storage.test/out/1?sig=x";
        l.envelope.job_id = l.job_id;
        l.envelope.lease_id = l.lease_id;
        l.envelope.model_id = "bert-client";
        l.envelope.model_hash = model_hash_;
        l.envelope.input_format = std::string(batch_type);
        l.envelope.input_bytes = storage_->input.size();
        l.envelope.input_sha256 = quor_proto::sha256(storage_->input);
        // Far enough away that the fake clock alone does not get there in a normal run: at 5 ms a
        // reading it would take 200,000 readings. Tests that need an expired lease move the
        // deadline or the clock.
        l.lease_deadline_ms = t0 + 1'000'000;
        return l;
    }

    // Runs the task on a runtime with several workers: the report and the
    // heartbeats sent before it.
    JobReport run(GrantedLease l, Preempt preempt = Preempt()) {
        rt::Runtime runtime(4, 2);
        JobReport report;
        runtime.run(drive(std::move(l), deps_, std::move(preempt), &report, &heartbeats_, &report_after_heartbeat_));
        return report;
    }

    // A static coroutine that takes its arguments by value, so they live in its own frame across
    // suspensions. The three raw pointers are the exception: what they point to belongs to run()
    // and the fixture and must outlive the run.
    static asio::awaitable<int> drive(GrantedLease l, std::shared_ptr<const JobDeps> deps, Preempt preempt,
                                      JobReport* out, std::vector<pb::Heartbeat>* heartbeats, bool* order_ok) {
        bool reported = false;
        // Stores the heartbeat and notes whether execute() was still running when it came. With
        // several heartbeats the last one decides the flag; with none it keeps the false from
        // SetUp, so a true value also proves that one was sent.
        SendHeartbeat send = [heartbeats, &reported, order_ok](pb::Heartbeat hb) -> asio::awaitable<void> {
            heartbeats->push_back(hb);
            *order_ok = !reported;
            co_return;
        };
        *out = co_await execute(std::move(l), deps, std::move(preempt), send);
        reported = true;
        co_return 0;
    }

    // Gives nullopt when the report is a result and not an abandon, so comparing with an expected
    // reason fails instead of reading the wrong alternative. It also checks the ids, which works
    // for altered leases because no case changes them.
    std::optional<std::int32_t> abandon_reason(const JobReport& r) const {
        const auto* a = std::get_if<pb::Abandon>(&r.message);
        if (a == nullptr) return std::nullopt;
        EXPECT_EQ(a->job_id, lease().job_id);
        EXPECT_EQ(a->lease_id, lease().lease_id);
        return a->reason;
    }

    std::size_t puts() const {
        std::size_t n = 0;
        for (const auto& s : storage_->seen()) n += s.method == "PUT";
        return n;
    }

    // Whether a child process of this one exists (the runner, started by one
    // of our threads).
    static bool runner_started() {
        // Linux lists a child under the thread that started it, so the main thread's list is not
        // enough when a runtime worker starts the runner. A list that cannot be read counts as
        // empty.
        for (const auto& t : fs::directory_iterator("/proc/self/task")) {
            std::ifstream in(t.path() / "children");
            std::string pids;
            std::getline(in, pids);
            if (!pids.empty()) return true;
        }
        return false;
    }

    // A runner stand-in of the given mode (a link to the sandbox test's helper).
    void use_stub(const std::string& mode) {
        // The mode travels in the name of the link, as in "stub-sleep"; no other argument carries
        // it. The link lies in dir_, so TearDown removes it, and asking for the same mode twice
        // within one SetUp would throw because the link exists.
        const auto link = dir_ / ("stub-" + mode);
        fs::create_symlink(SANDBOX_HELPER_EXE, link);
        deps_->runner = std::make_shared<RunnerClient>(link, std::nullopt);
    }

    static fs::path fixture_;
    fs::path dir_;
    quor_proto::Hash32 model_hash_{};
    std::shared_ptr<quor_proto::SoftwareKey> key_ =
        std::make_shared<quor_proto::SoftwareKey>(quor_proto::SoftwareKey::generate());
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
    std::shared_ptr<StatusHub> status_ = std::make_shared<StatusHub>();
    std::shared_ptr<JobDeps> deps_;
    // Atomic because the deadline test sets it from a second thread while the job's threads keep
    // adding to it.
    std::atomic<std::uint64_t> now_{t0};
    // Guards proofs_ and forgotten_. The heartbeats are written by drive() without it and read
    // once the run is over.
    std::mutex mu_;
    struct Proof {
        std::string lease, method, url;
        std::optional<quor_proto::Hash32> body;
    };
    std::vector<Proof> proofs_;
    std::vector<std::string> forgotten_;
    std::vector<pb::Heartbeat> heartbeats_;
    // True when the latest heartbeat arrived before execute() returned its report.
    bool report_after_heartbeat_ = false;
};

fs::path JobTask::fixture_;

TEST_F(JobTask, EmbeddingJobEarnsAfterTheUpload) {
    LogCapture log;
    const auto report = run(lease());
    const auto* result = std::get_if<pb::JobResult>(&report.message);
    ASSERT_NE(result, nullptr) << log.text();
    EXPECT_EQ(result->job_id, lease().job_id);
    EXPECT_EQ(result->lease_id, lease().lease_id);

    const auto seen = storage_->seen();
    // Exactly two requests: the fetch, then the upload. A retry or an extra request would fail
    // here, before the entries are looked at by index.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].url, lease().input_url);
    EXPECT_EQ(header(seen[0], "Quor-Lease-Proof"), "proof-1");
    EXPECT_EQ(header(seen[0], "Cache-Control"), "no-store");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].url, lease().output_url);
    EXPECT_EQ(header(seen[1], "Quor-Lease-Proof"), "proof-2");
    EXPECT_EQ(header(seen[1], "Content-Type"), std::string(embed_result_type));
    EXPECT_FALSE(seen[0].follow_redirects || seen[1].follow_redirects);
    const auto uploaded = bytes(seen[1].body);
    EXPECT_EQ(nlohmann::json::parse(seen[1].body)["embeddings"].size(), 2u);
    ASSERT_EQ(proofs_.size(), 2u);
    EXPECT_EQ(proofs_[0].method, "GET");
    EXPECT_FALSE(proofs_[0].body.has_value());
    EXPECT_EQ(proofs_[1].method, "PUT");
    // The expected hash is taken from the body the storage received, not from anything the job
    // reports, so the proof is shown to cover the uploaded bytes. The GET has no body and its
    // proof carries no hash.
    EXPECT_EQ(proofs_[1].body, quor_proto::sha256(uploaded));
    // Comparing the whole list shows that the lease was forgotten once, and not once per request.
    EXPECT_EQ(forgotten_, std::vector<std::string>{lease().lease_id});

    // The signed claims describe what the storage saw, under the device key.
    auto sign1 = quor_proto::cose::parse_sign1(result->signed_result, "quor/result/v1");
    ASSERT_TRUE(sign1.ok());
    EXPECT_TRUE(sign1->verify(key_->public_key()).ok());
    // The first list names the claims that must be present and the second the optional ones, here
    // none. The reads below dereference their results directly and rely on this check having
    // passed.
    auto m = quor_proto::MapReader::make(sign1->claims,
                                         {"type", "job_id", "lease_id", "model_hash", "input_sha256", "output_sha256",
                                          "t_start", "t_end", "units_device"},
                                         {});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m->text("job_id"), lease().job_id);
    EXPECT_EQ(*m->bytes_n("model_hash", 32), Bytes(model_hash_.begin(), model_hash_.end()));
    const auto in_sha = quor_proto::sha256(storage_->input);
    EXPECT_EQ(*m->bytes_n("input_sha256", 32), Bytes(in_sha.begin(), in_sha.end()));
    const auto out_sha = quor_proto::sha256(uploaded);
    EXPECT_EQ(*m->bytes_n("output_sha256", 32), Bytes(out_sha.begin(), out_sha.end()));
    // The strict comparison holds because each clock reading is 5 ms above the one before. The
    // next check asks for more than t0 + 5, the first reading, so t_start must come from a later
    // one, t0 + 10 at the earliest.
    EXPECT_LT(*m->uint("t_start"), *m->uint("t_end"));
    EXPECT_GT(*m->uint("t_start"), t0 + 5);  // noted after the fetch, not at the start
    EXPECT_GT(*m->uint("units_device"), 0u);
    EXPECT_GT(report.elapsed_ms, 0u);

    const auto st = status_->get();
    EXPECT_EQ(st.backend, "quortensor-cpu");
    // The expected level depends on the machine running the test: user namespaces where they are
    // available, otherwise seccomp with Landlock.
    EXPECT_EQ(st.sandbox, std::string(quor_sandbox::level_name(quor_sandbox::unix::userns_available()
                                                                   ? quor_sandbox::SandboxLevel::LinuxUserns
                                                                   : quor_sandbox::SandboxLevel::LinuxSeccompLandlock)));
    EXPECT_EQ(log.count("WARN"), 0) << log.text();
}

// Failures before the runner: the reason, the one log line, no upload.
TEST_F(JobTask, InputFailuresAbandonWithTheirReason) {
    struct Case {
        const char* name;
        // Applied after lease() has been built. A change to the storage's input therefore leaves
        // the envelope's size and hash as they were, unless the case recomputes them.
        std::function<void(FakeStorage&, GrantedLease&)> change;
        std::int32_t reason;
        std::string log;  // empty: no warning at all
        std::size_t requests;
    };
    // In the first case the deadline is t0 and the first clock reading t0 + 5, so the lease is
    // over before any request goes out. The other cases make one GET. The changed byte keeps the
    // length, so just the hash can catch it. Reason 4 goes with an unusable input, reason 3 with
    // the other failures.
    const Case cases[] = {
        {"deadline passed", [](FakeStorage&, GrantedLease& l) { l.lease_deadline_ms = t0; }, 3,
         "input fetch failed: lease expired", 0},
        {"404", [](FakeStorage& s, GrantedLease&) { s.get_status = 404; }, 3,
         "input fetch failed: http: input GET 404 Not Found", 1},
        {"one byte more", [](FakeStorage& s, GrantedLease&) { s.input.push_back(' '); }, 4,
         "input rejected: input larger than the envelope says", 1},
        {"one byte less", [](FakeStorage& s, GrantedLease&) { s.input.pop_back(); }, 4,
         "input rejected: input size differs from the envelope", 1},
        {"one byte changed", [](FakeStorage& s, GrantedLease&) { s.input[3] ^= 1; }, 4,
         "input rejected: input SHA-256 differs from the envelope", 1},
        {"not a batch",
         [](FakeStorage& s, GrantedLease& l) {
             // Valid JSON without the "inputs" list. Size and hash are recomputed to match, so
             // those checks pass and the refusal has to come from reading the batch.
             s.input = bytes(R"({"texts":["a"]})");
             l.envelope.input_bytes = s.input.size();
             l.envelope.input_sha256 = quor_proto::sha256(s.input);
         },
         4, "input rejected: ", 1},
        {"model not cached", [](FakeStorage&, GrantedLease& l) { l.envelope.model_hash[0] ^= 1; }, 3, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp for this test. Its directory must be removed first,
        // because the next SetUp overwrites dir_ and the old path would be lost.
        TearDown();
        SetUp();
        auto l = lease();
        c.change(*storage_, l);
        LogCapture log;
        const auto report = run(l);
        EXPECT_EQ(abandon_reason(report), c.reason);
        EXPECT_EQ(storage_->seen().size(), c.requests);
        EXPECT_EQ(puts(), 0u);
        if (c.log.empty()) {
            EXPECT_EQ(log.count("WARN"), 0) << log.text();
        } else {
            EXPECT_EQ(log.count(c.log), 1) << log.text();
        }
        // The lease is forgotten even when no request was sent, as in the deadline case.
        EXPECT_EQ(forgotten_.back(), l.lease_id);
        // Failures of the input are not shown in the status: last_error is kept for trouble with
        // the runner or its output.
        EXPECT_FALSE(status_->get().last_error.has_value());
    }
}

// The runner's refusals and what follows a run.
TEST_F(JobTask, RunnerAndUploadOutcomes) {
    struct Case {
        const char* name;
        const char* stub;  // nullptr: the built quor-runner
        std::uint16_t put_status;
        std::int32_t reason;
        std::string log;
        std::optional<std::string> last_error;
        std::size_t puts;
    };
    // The refused input gets reason 4 and leaves last_error empty; the runner's own failure and
    // the unsuitable output get reason 3 and set it. Output of the wrong media type is stopped
    // before the upload. The answer 500 leads to one PUT and no second try.
    const Case cases[] = {
        {"runner refuses the input", "input_rejected", 201, 4, "runner rejected input: too short", std::nullopt, 0},
        {"runner fails", "sandbox_error", 201, 3, "runner failed: landlock unavailable",
         "runner failed: landlock unavailable", 0},
        {"output of another media type", "ok", 201, 3,
         "runner output does not conform: runner produced text/plain, the lease needs "
         "application/vnd.quor.embed-result.v1+json",
         "runner produced text/plain, the lease needs application/vnd.quor.embed-result.v1+json", 0},
        {"upload answered 500", nullptr, 500, 3, "output PUT failed: http: output PUT 500 Internal Server Error",
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Has to follow SetUp, which installs the built runner again and makes the directory the
        // link goes into.
        if (c.stub) use_stub(c.stub);
        storage_->put_status = c.put_status;
        LogCapture log;
        const auto report = run(lease());
        EXPECT_EQ(abandon_reason(report), c.reason);
        EXPECT_EQ(log.count(c.log), 1) << log.text();
        EXPECT_EQ(status_->get().last_error, c.last_error);
        EXPECT_EQ(puts(), c.puts);
        EXPECT_TRUE(heartbeats_.empty());
    }
}

// A bundle quor-runner refuses leaves the cache, and the engine hears of it
// in a heartbeat before the abandon.
TEST_F(JobTask, RefusedBundleIsEvictedAndAnnounced) {
    // SetUp has already loaded the index, so the registry still offers this entry when the job
    // starts. One flipped bit in the middle leaves the file's size unchanged, and the damage is
    // found when the runner refuses the bundle.
    for (const auto& e : fs::directory_iterator(dir_ / "models")) {
        const auto weights = e.path() / "model.safetensors";
        auto b = slurp(weights);
        b[b.size() / 2] ^= 1;
        std::ofstream(weights, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    LogCapture log;
    const auto report = run(lease());
    EXPECT_EQ(abandon_reason(report), 3);
    EXPECT_EQ(log.count("model bundle refused by the runner: "), 1) << log.text();
    // rfind with position 0 matches only at the start of the text. If no error was recorded, the
    // empty string gives npos and the check fails.
    EXPECT_EQ(status_->get().last_error.value_or("").rfind("model bundle refused: ", 0), 0u);
    // The entry must be gone from both places, the registry's index and the disk. Otherwise the
    // same broken bundle could be picked up again by a later job or a later load.
    EXPECT_FALSE(registry_->get(model_hash_).has_value());
    EXPECT_TRUE(fs::is_empty(dir_ / "models"));
    ASSERT_EQ(heartbeats_.size(), 1u);
    EXPECT_EQ(heartbeats_[0].load, 1.0F);
    EXPECT_TRUE(report_after_heartbeat_);
    EXPECT_EQ(puts(), 0u);
}

// A runner still running at the lease's deadline is ended there: no run
// holds the device past its lease, whatever the runner does.
TEST_F(JobTask, ARunnerStillRunningAtTheLeaseDeadlineIsEnded) {
    use_stub("sleep");  // reads nothing and never answers
    LogCapture log;
    const GrantedLease l = lease();
    std::atomic<bool> done{false};
    // The fake clock advances only when it is read, so the deadline is brought about from here.
    // Waiting for a child process first makes sure the lease ends during the run and not before
    // it; the next reading is then the deadline plus 5 ms.
    std::thread clock([&] {
        // The server clock reaches the deadline once the runner process exists.
        while (!done.load()) {
            if (runner_started()) {
                now_ = l.lease_deadline_ms;
                return;
            }
            std::this_thread::yield();
        }
    });
    const auto report = run(l);
    // Set before the join: if the runner never started, this flag is what ends the thread's loop,
    // and joining first would hang the test.
    done = true;
    clock.join();
    EXPECT_EQ(abandon_reason(report), 3);
    EXPECT_EQ(puts(), 0u);
    EXPECT_EQ(log.count("runner still running at the lease deadline, ended: lease expired"), 1) << log.text();
}

// Pre-emption: before the run nothing starts; during the run the runner is
// killed; either way reason 1, no upload, no log line.
TEST_F(JobTask, PreemptedRunsAbandonWithReasonOne) {
    // Fired before the run begins, so the job meets the signal at its first check. run() takes the
    // Preempt by value, and the second half of the test relies on copies sharing one signal:
    // firing the test's object reaches the job's copy.
    Preempt early;
    early.fire();
    LogCapture log;
    auto report = run(lease(), early);
    EXPECT_EQ(abandon_reason(report), 1);
    EXPECT_EQ(puts(), 0u);

    use_stub("sleep");  // reads nothing and never answers
    Preempt during;
    std::atomic<bool> done{false};
    std::thread revoker([&] {
        // Fire once the runner process exists (a child of one of our threads).
        while (!done.load()) {
            if (runner_started()) {
                during.fire();
                return;
            }
            std::this_thread::yield();
        }
    });
    report = run(lease(), during);
    done = true;
    revoker.join();
    EXPECT_EQ(abandon_reason(report), 1);
    EXPECT_EQ(puts(), 0u);
    // One capture spans both runs, so this single check covers the early and the late pre-emption.
    EXPECT_EQ(log.count("WARN"), 0) << log.text();
}

// The FLAC header rules of the output shape.
TEST(JobOutputShape, FromEnvelopeAndInput) {
    // "fLaC", a STREAMINFO header (last-block bit set), 34 bytes of STREAMINFO.
    auto flac = [](std::uint32_t rate, unsigned channels, unsigned bits, std::uint64_t samples, std::uint8_t type) {
        // The fields are packed across byte borders: 20 bits of rate, 3 of channels less one, 5 of
        // sample size less one, 36 of sample count. For 16,000 Hz, mono, 16 bits and 16,000
        // samples, bytes 10 to 17 are 03 E8 00 F0 00 00 3E 80. With 24 bits the third and fourth
        // become 01 70.
        Bytes b = {'f', 'L', 'a', 'C', type, 0, 0, 34};
        Bytes si(34, 0);
        si[10] = static_cast<std::uint8_t>(rate >> 12);
        si[11] = static_cast<std::uint8_t>(rate >> 4);
        si[12] = static_cast<std::uint8_t>((rate & 0xF) << 4 | (channels - 1) << 1 | ((bits - 1) >> 4));
        si[13] = static_cast<std::uint8_t>(((bits - 1) & 0xF) << 4 | (samples >> 32 & 0xF));
        for (int i = 0; i < 4; ++i) si[14 + i] = static_cast<std::uint8_t>(samples >> (24 - 8 * i));
        b.insert(b.end(), si.begin(), si.end());
        return b;
    };
    // 41 bytes instead of the 42 made up of marker (4), block header (4) and STREAMINFO (34), so
    // the last block is incomplete although its header says 34.
    Bytes cut = flac(16000, 1, 16, 16'000, 0x80);
    cut.pop_back();
    quor_proto::LeaseEnvelope flac_env;
    flac_env.input_format = "audio/flac;rate=16000;channels=1";
    struct Case {
        const char* name;
        Bytes input;
        std::optional<double> seconds;
    };
    // The length is samples divided by rate: 14,400,000 / 16,000 = 900 s is the longest accepted,
    // and one sample more is refused. 16,031 samples make 1.0019375 s, cut to 1.001. Type 0x84 has
    // the last-block bit set but a block type of 4, so it is not STREAMINFO. A sample count of 0
    // means "unknown" in FLAC and gives no length.
    const Case cases[] = {
        {"longest", flac(16000, 1, 16, 14'400'000, 0x80), 900.0},
        {"one second, 24 bits, not last block", flac(16000, 1, 24, 16'000, 0x00), 1.0},
        {"rounded down to the millisecond", flac(16000, 1, 16, 16'031, 0x80), 1.001},
        {"too long", flac(16000, 1, 16, 14'400'001, 0x80), std::nullopt},
        {"no samples", flac(16000, 1, 16, 0, 0x80), std::nullopt},
        {"8 kHz", flac(8000, 1, 16, 16'000, 0x80), std::nullopt},
        {"stereo", flac(16000, 2, 16, 16'000, 0x80), std::nullopt},
        {"8 bits", flac(16000, 1, 8, 16'000, 0x80), std::nullopt},
        {"another block first", flac(16000, 1, 16, 16'000, 0x84), std::nullopt},
        {"cut short", cut, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shape = output_shape(flac_env, c.input);
        // The media type follows from the envelope's format alone, so it is set even when the
        // header is unusable; just max_seconds is then missing.
        EXPECT_EQ(shape.content_type, std::string(transcript_type));
        EXPECT_EQ(shape.max_seconds, c.seconds);
        EXPECT_FALSE(shape.expected_count.has_value());
    }
    quor_proto::LeaseEnvelope batch_env;
    batch_env.input_format = std::string(batch_type);
    // The expected count is the length of "inputs", here 3. JSON without that list, such as [1]
    // below, leaves the count empty while the media type stays.
    EXPECT_EQ(output_shape(batch_env, bytes(R"({"inputs":["a","b","c"]})")),
              (OutputShape{std::nullopt, 3, std::string(embed_result_type)}));
    EXPECT_EQ(output_shape(batch_env, bytes("[1]")), (OutputShape{std::nullopt, std::nullopt, std::string(embed_result_type)}));
}

TEST(JobOutputCheck, CountAndMediaType) {
    const OutputShape three{std::nullopt, 3, std::string(embed_result_type)};
    // The two bodies differ only in the number of vectors, so the refusal of this one can come
    // from nothing but the expected count of 3.
    const auto two = bytes(R"({"model_id":"m","dim":2,"embeddings":[[0.6,0.8],[1.0,0.0]]})");
    const auto three_vectors = bytes(R"({"model_id":"m","dim":2,"embeddings":[[0.6,0.8],[1.0,0.0],[0.0,1.0]]})");
    EXPECT_TRUE(check_runner_output(three, "m", embed_result_type, three_vectors).ok());
    const auto short_count = check_runner_output(three, "m", embed_result_type, two);
    ASSERT_FALSE(short_count.ok());
    EXPECT_EQ(short_count.error().rfind("output object invalid: ", 0), 0u);
    const auto other_model = check_runner_output(three, "n", embed_result_type, three_vectors);
    EXPECT_EQ(other_model.error(), "output object invalid: model_id_mismatch");
    // The body is the one accepted above, so the declared media type alone causes this refusal,
    // and the message names both types.
    EXPECT_EQ(check_runner_output(three, "m", transcript_type, three_vectors).error(),
              "runner produced application/vnd.quor.transcript.v1+json, the lease needs "
              "application/vnd.quor.embed-result.v1+json");
}

}  // namespace
}  // namespace quor_core::job
