// The run mode up to the model: request frame, confinement, input frame and
// the input check, each refusal with its exact answer and status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"

namespace {

using Json = nlohmann::ordered_json;

// Feeds framed bytes to the runner's run mode and checks how each stage refuses them, before a
// model is ever opened. The stages come in a fixed order: request header, confinement, input
// frame, input check. A test reaches a stage by making all earlier ones pass, so the message of a
// refusal also proves how far the runner got. Every refusal is a JSON answer frame followed by an
// empty frame, with status 3.
const std::string runner = QUOR_RUNNER_EXE;
const std::string denier = SANDBOX_DENIER_EXE;

// Well-formed as a header but useless after it: "!!" is not base64 and the model folder does not
// exist. An input refusal for such a request therefore shows that the input was judged before
// these values mattered.
Json request() {
    return Json{{"keyset_b64", "!!"},          {"manifest_b64", "!!"},
                {"expected_model_hash_hex", "00"}, {"model_dir", "/nonexistent-model"},
                {"input_format", "application/vnd.quor.embed-batch.v1+json"}, {"max_output_bytes", 67108864}};
}

std::string error_answer(const std::string& code, const std::string& message) {
    // The answer is compared as text, so key order counts. The ordered JSON type keeps the order
    // written here, where the default type would sort the keys.
    return Json{{"ok", false},           {"error_code", code},          {"message", message},
                {"output_format", nullptr}, {"units_device_milli", nullptr}, {"backend", nullptr}}
        .dump();
}

// Runs the runner on stdin and expects one error answer with status 3.
void expect_error(const std::string& stdin_bytes, const std::string& code, const std::string& message,
                  const std::vector<std::string>& wrapper = {}) {
    // A wrapper goes in front of the runner, as in "denier landlock runner run"; with none, the
    // runner is started directly.
    std::vector<std::string> argv = wrapper;
    argv.push_back(runner);
    argv.push_back("run");
    const auto o = test_child::run(argv, stdin_bytes);
    EXPECT_EQ(o.exit_status, 3) << o.err;
    const auto frames = test_child::frames(o.out);
    // Stops here on a wrong count, since the lines below index both frames.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], error_answer(code, message));
    EXPECT_EQ(frames[1], "");
}

// A 42-byte FLAC head: "fLaC", a STREAMINFO block header and its fields.
std::string flac_head(std::uint64_t rate, unsigned channels, unsigned bps, std::uint64_t samples) {
    std::string b = "fLaC";
    // The length is given because the bytes contain zeros, which would end a plain C string. 0x80
    // marks the last metadata block and 0x22 is its size: 34 = 10 + 8 + 16 bytes, as appended
    // below.
    b += std::string("\x80\x00\x00\x22", 4);
    b += std::string(10, '\0');
    // Packs 20 bits of rate, 3 of channels - 1, 5 of bits - 1 and 36 of sample count into one
    // 64-bit word. Mono at 16 bits stores 0 and 15.
    const std::uint64_t v = rate << 44 | static_cast<std::uint64_t>(channels - 1) << 41 |
                            static_cast<std::uint64_t>(bps - 1) << 36 | samples;
    // FLAC stores its numbers with the highest byte first, so the shift runs from 56 down to 0.
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return b + std::string(16, '\0');
}

TEST(RunnerRun, HeaderRules) {
    const std::string bad = "bad request header";
    std::string dup = request().dump();
    // Inserted just after the opening brace, this makes a second model_dir; duplicates are refused
    // instead of letting one of them win.
    dup.insert(1, R"("model_dir":"x",)");
    // The first case is one byte over the 1048576-byte limit. The next two end inside the length
    // prefix and inside the body. The others are complete frames whose content is not exactly one
    // plain JSON object.
    const std::string cases[] = {
        test_child::frame(std::string(1048577, ' ')),
        std::string("\x01\x00", 2),
        test_child::frame(request().dump()).substr(0, 20),
        test_child::frame(Json(request()).dump() + "x"),
        test_child::frame(dup),
        test_child::frame("[]"),
        test_child::frame("\xEF\xBB\xBF" + request().dump()),
        test_child::frame(request().dump() + std::string("\0xyz{[", 6)),
    };
    for (const auto& c : cases) expect_error(c, "runtime_error", bad);
    // Only an unsigned 64-bit integer will do: 1e3 is refused for its notation although it is
    // whole, and 18446744073709551616 is 2^64, one too many.
    for (const char* v : {"-1", "1.5", "1e3", "18446744073709551616", "\"1\"", "null"}) {
        SCOPED_TRACE(v);
        std::string doc = request().dump();
        doc.replace(doc.find("67108864"), 8, v);
        expect_error(test_child::frame(doc), "runtime_error", bad);
    }
    for (const char* key : {"keyset_b64", "manifest_b64", "expected_model_hash_hex", "model_dir", "input_format",
                            "max_output_bytes"}) {
        SCOPED_TRACE(key);
        Json r = request();
        r.erase(key);
        expect_error(test_child::frame(r.dump()), "runtime_error", bad);
        r = request();
        // A boolean is the wrong type for the text fields and for the number alike, so one value
        // serves all six keys.
        r[key] = true;
        expect_error(test_child::frame(r.dump()), "runtime_error", bad);
    }
    Json r = request();
    // The language may be absent or null, as other tests here show, but a value of another type is
    // refused.
    r["language"] = 5;
    expect_error(test_child::frame(r.dump()), "runtime_error", bad);
    r = request();
    // The 11 bytes are a zero and "/elsewhere". A path with a zero inside would be cut short by
    // system calls and name another folder than the text says.
    r["model_dir"] = r["model_dir"].get<std::string>() + std::string("\0/elsewhere", 11);
    expect_error(test_child::frame(r.dump()), "runtime_error", bad);
}

TEST(RunnerRun, HeaderAcceptedWithUnknownKeysAndTrailingSpace) {
    Json r = request();
    r["extra"] = Json::array({1, {{"a", nullptr}}});
    r["language"] = nullptr;
    const std::string header = test_child::frame(r.dump() + " \n\t\r");
    // An empty input list is the sign that the header passed, because this refusal comes from the
    // later input check.
    expect_error(header + test_child::frame(R"({"inputs":[]})"), "input_rejected",
                 "input rejected: inputs count out of range");
    // A header of exactly the limit is read.
    std::string doc = r.dump();
    // Padding with spaces reaches 1048576 bytes exactly, the other side of the limit from the
    // oversized case in HeaderRules.
    doc += std::string(1048576 - doc.size(), ' ');
    expect_error(test_child::frame(doc) + test_child::frame(R"({"inputs":[]})"), "input_rejected",
                 "input rejected: inputs count out of range");
}

TEST(RunnerRun, InputFrameRules) {
    const std::string header = test_child::frame(request().dump());
    expect_error(header, "runtime_error", "input frame: failed to fill whole buffer");
    // Nine bytes are the 4-byte prefix and 5 of the 16 promised bytes, so the body ends early.
    expect_error(header + test_child::frame("{\"inputs\":[\"a\"]}").substr(0, 9), "runtime_error",
                 "input frame: failed to fill whole buffer");
    // Read with the lowest byte first, this is 0x04000001 = 67108865, one over the limit. No body
    // follows, so the refusal must come from the length alone.
    expect_error(header + std::string("\x01\x00\x00\x04", 4), "runtime_error", "input frame: frame exceeds limit");
    expect_error(header + std::string("\xff\xff\xff\xff", 4), "runtime_error", "input frame: frame exceeds limit");
    // An input of exactly the limit is read (and then checked).
    expect_error(header + test_child::frame(std::string(67108864, ' ')), "input_rejected",
                 "input rejected: not JSON");
}

TEST(RunnerRun, InputIsCheckedBeforeTheBundle) {
    struct Case {
        std::string format, input, message;
    };
    const std::string flac = "audio/flac;rate=16000;channels=1";
    const std::string batch = "application/vnd.quor.embed-batch.v1+json";
    // The 41-byte head is one byte short of a complete one. The letter e followed by U+0301
    // arrives as a JSON escape, so the NFC check has to look at the decoded text, where the
    // composed form is a single character.
    const Case cases[] = {
        {"audio/flac; rate=16000; channels=1", flac_head(16000, 1, 16, 100), "non-canonical input format"},
        {"AUDIO/FLAC;RATE=16000;CHANNELS=1", flac_head(16000, 1, 16, 100), "non-canonical input format"},
        {flac, flac_head(16000, 1, 16, 100).substr(0, 41), "not a FLAC stream"},
        {flac, flac_head(16000, 2, 16, 100), "audio must be mono"},
        {flac, flac_head(16000, 1, 8, 100), "bits per sample must be 16 or 24"},
        {batch, R"({"inputs":["a"],"x":1})", "unexpected keys"},
        {batch, "{\"inputs\":[\"e\\u0301\"]}", "input not NFC"},
        {batch, "{\"inputs\":[\"" + std::string(65537, 'a') + "\"]}", "input too long"},
        {batch, "[1]", "not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Json r = request();
        r["input_format"] = c.format;
        expect_error(test_child::frame(r.dump()) + test_child::frame(c.input), "input_rejected",
                     "input rejected: " + c.message);
    }
}

TEST(RunnerRun, SandboxRefusalsComeBeforeTheInputFrame) {
    // The input frame is cut short: reading it would give another answer.
    const std::string stdin_bytes = test_child::frame(request().dump()) + "\x05";
    expect_error(stdin_bytes, "sandbox_error",
                 "Landlock not enforced (NotEnforced): this kernel cannot isolate the user's files",
                 {denier, "landlock"});
    // The reason inside the brackets is not fixed here, so expect_error cannot be used; only the
    // start and the closing bracket of the message are compared.
    const auto o = test_child::run({denier, "seccomp", runner, "run"}, stdin_bytes);
    EXPECT_EQ(o.exit_status, 3);
    const auto frames = test_child::frames(o.out);
    ASSERT_EQ(frames.size(), 2u);
    const auto answer = Json::parse(frames[0]);
    EXPECT_EQ(answer["error_code"], "sandbox_error");
    const std::string prefix = R"(seccomp filter not applied: ["seccomp: )";
    EXPECT_EQ(answer["message"].get<std::string>().substr(0, prefix.size()), prefix) << answer["message"];
    EXPECT_EQ(answer["message"].get<std::string>().back(), ']');
    EXPECT_EQ(frames[1], "");
}

}  // namespace
