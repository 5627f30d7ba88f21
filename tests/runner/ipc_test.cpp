// Frames and the two documents of the runner pipe protocol.
#include "runner/ipc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "runner/job.h"
#include "temp_dir.h"
#include "tests/runner/data_limit.h"

namespace {

// The frame reader's result for the given stream bytes.
quor::Result<std::vector<std::uint8_t>, ipc::FrameError> read_from(const std::string& bytes, std::size_t limit) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // Everything is written before the read starts, so the bytes must fit in the pipe's buffer.
    // Closing the write end afterwards turns a short stream into an end of file; left open, the
    // reader would wait forever.
    EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(p[1]);
    auto r = ipc::read_frame(p[0], limit);
    ::close(p[0]);
    return r;
}

std::string head(std::uint32_t n) {
    // The lowest byte goes first: head(11) is 0B 00 00 00. Each cast keeps only the low eight bits
    // of the shifted value.
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

TEST(IpcFrames, Reader) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t limit;
        const char* error;  // null: the body "abc" or empty is read
    };
    // The two rows with SIZE_MAX leave only the reader's own cap of 2^28 = 268435456 bytes to
    // refuse them. They send a head and no body, so the length must be judged before the body is
    // read; otherwise the error would be the one for a short stream.
    const Case cases[] = {
        {"empty stream", "", 10, "failed to fill whole buffer"},
        {"short head", "\x03\x00", 10, "failed to fill whole buffer"},
        {"short body", head(5) + "abc", 10, "failed to fill whole buffer"},
        {"over limit", head(11) + std::string(11, 'a'), 10, "frame exceeds limit"},
        {"over cap", head(268435457), SIZE_MAX, "frame exceeds limit"},
        {"largest length", head(0xFFFFFFFF), SIZE_MAX, "frame exceeds limit"},
        {"at limit", head(3) + "abc", 3, nullptr},
        {"empty frame", head(0), 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_from(c.bytes, c.limit);
        if (c.error != nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes.substr(4));
        }
    }
}

TEST(IpcFrames, Writer) {
    ::signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const std::string body = "hello";
    ASSERT_TRUE(ipc::write_frame(p[1], {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
    char buf[16];
    // Four bytes of length and five of body. Both are already in the pipe, so one read returns
    // them together.
    ASSERT_EQ(::read(p[0], buf, sizeof buf), 9);
    EXPECT_EQ(std::string(buf, 9), head(5) + body);

    // Untouched anonymous memory: the size check comes before any write.
    const std::size_t big = ipc::max_frame_bytes + 1;
    void* mem = ::mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // Nobody reads the pipe at this point, so a writer that began sending would fill it and hang
    // the test.
    auto too_large = ipc::write_frame(p[1], {static_cast<const std::uint8_t*>(mem), big});
    ::munmap(mem, big);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text, "frame too large");

    ::close(p[0]);
    // Even an empty body needs its 4-byte head written, so the missing reader is noticed. SIGPIPE
    // is ignored above; otherwise the signal would end the test process before the error came
    // back.
    auto closed = ipc::write_frame(p[1], {});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, "Broken pipe");
    ::close(p[1]);
}

quor::Result<ipc::RunRequest, std::string> parse(const std::string& s) {
    return ipc::RunRequest::parse({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(IpcRequest, ReadsEveryField) {
    // The text lacks its closing brace, so that each case can add its own ending. The number is
    // 2^64 - 1, which would not survive a detour through a double or a signed integer.
    const std::string base =
        R"({"keyset_b64":"K","manifest_b64":"M","expected_model_hash_hex":"H","model_dir":"/d","input_format":"f",)"
        R"("max_output_bytes":18446744073709551615)";
    auto r = parse(base + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->keyset_b64, "K");
    EXPECT_EQ(r->manifest_b64, "M");
    EXPECT_EQ(r->expected_model_hash_hex, "H");
    EXPECT_EQ(r->model_dir, "/d");
    EXPECT_EQ(r->input_format, "f");
    EXPECT_EQ(r->max_output_bytes, 18446744073709551615ULL);
    EXPECT_FALSE(r->language);
    // A null language reads the same as a missing one, but naming the key twice is refused even
    // when both values are null. The embedding batch reader differs here, as it keeps the last
    // value.
    EXPECT_FALSE(parse(base + R"(,"language":null})")->language);
    EXPECT_EQ(parse(base + R"(,"language":"en"})")->language, "en");
    EXPECT_FALSE(parse(base + R"(,"language":null,"language":null})"));
    EXPECT_FALSE(parse(base + "} {}"));
    EXPECT_FALSE(parse(base + ",\"x\":\"\xff\"}"));  // not UTF-8
}

TEST(IpcResponse, WritesAllSixKeysInOrder) {
    // Fields without a value are written as null, so a reader finds the same six keys on success
    // and on error.
    EXPECT_EQ(ipc::RunResponse::error("input_rejected", "say \"no\"\n").to_json(),
              [] {
                  const std::string s =
                      R"({"ok":false,"error_code":"input_rejected","message":"say \"no\"\n","output_format":null,)"
                      R"("units_device_milli":null,"backend":null})";
                  return std::vector<std::uint8_t>(s.begin(), s.end());
              }());
    ipc::RunResponse ok;
    ok.ok = true;
    ok.output_format = "application/vnd.quor.embed-result.v1+json";
    ok.units_device_milli = 6000;
    ok.backend = "t-cpu";
    const auto bytes = ok.to_json();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              R"({"ok":true,"error_code":null,"message":null,"output_format":"application/vnd.quor.embed-result.v1+json",)"
              R"("units_device_milli":6000,"backend":"t-cpu"})");
}

}  // namespace

namespace {

using test_data_limit::data_in_use;

// A job whose 60 MiB input frame cannot be allocated under the process's data
// limit: the runner answers runtime_error instead of dying without an answer.
TEST(RunnerJob, OutOfMemoryIsARuntimeError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings do not fit a data limit";
#else
    test_dir::TempDir model;
    // Runs in the forked child of the death test, so the lowered limit does not touch the other
    // tests. Each path ends in _Exit, which runs no destructors and so leaves the model folder to
    // the parent. Status 2 means the setup failed, 1 a wrong answer.
    const auto run = [&model] {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::_Exit(2);
        nlohmann::json request = {{"keyset_b64", "AA"}, {"manifest_b64", "AA"}, {"expected_model_hash_hex", "00"},
                                  {"model_dir", model.path.string()}, {"input_format", "application/octet-stream"},
                                  {"max_output_bytes", 1024}};
        const std::string body = request.dump();
        // The second frame is only announced: its head promises 60 << 20 = 62914560 bytes and none
        // follow. The failure must therefore come from making room for the body, before a short
        // read is noticed.
        const std::string frames = head(static_cast<std::uint32_t>(body.size())) + body + head(60u << 20);
        if (::write(in[1], frames.data(), frames.size()) != static_cast<ssize_t>(frames.size())) std::_Exit(2);
        ::close(in[1]);
        rlimit limit{};
        // 16 MiB above the present use leaves room for ordinary work but not for the 60 MiB frame.
        // The use is measured last, after the request has been built, so that those allocations
        // are counted.
        limit.rlim_cur = limit.rlim_max = data_in_use() + (16u << 20);
        ::setrlimit(RLIMIT_DATA, &limit);
        // The job runs in this same thread, so its answer has to fit in the pipe's buffer until it
        // is read below. Closing the write end makes that read return at once if nothing was
        // written.
        auto served = job::serve(in[0], out[1]);
        ::close(out[1]);
        std::string answer(4096, '\0');
        const ssize_t n = ::read(out[0], answer.data(), answer.size());
        answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        // The call itself must succeed, as the answer was delivered, while the value it holds is
        // false because the job failed. A failed or empty read leaves an empty answer, which
        // matches neither text.
        const bool ok = served && !*served && answer.find("\"runtime_error\"") != std::string::npos &&
                        answer.find("out of memory") != std::string::npos;
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
