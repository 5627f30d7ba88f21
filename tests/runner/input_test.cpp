// Input checks: FLAC audio made by sox and flac at test time (sox -D: no
// dither, so the files are the same on every run), embedding batch tables.
#include "runner/input.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The header check takes this spelling alone; HeaderCheck shows that added spaces or upper case
// are refused.
const std::string flac_type = "audio/flac;rate=16000;channels=1";

class FlacInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One folder serves the whole suite. The helpers return file contents held in memory, so a
        // later file of the same name does not disturb bytes read earlier.
        temp_ = new test_dir::TempDir;
        dir_ = temp_->path;
    }
    static void TearDownTestSuite() { delete temp_; }

    static Bytes read(const fs::path& p) {
        // A file that cannot be opened gives an empty result without an error here. A failed tool
        // is reported by the check on its exit status in tone and encode.
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // A sine tone of the given shape, through sox.
    static Bytes tone(const std::string& name, int rate, int channels, int bits, double seconds = 0.25) {
        const fs::path out = dir_ / (name + ".flac");
        // The -n option gives sox no input file, and synth makes the signal: 0.25 s at 16000 Hz is
        // 4000 samples. The path reaches the shell unquoted, so names must hold no spaces or shell
        // characters.
        const std::string cmd = "sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " +
                                std::to_string(bits) + " " + out.string() + " synth " + std::to_string(seconds) +
                                " sine 440";
        // EXPECT and not ASSERT, because an ASSERT needs a function that returns void.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read(out);
    }
    // 16-bit mono samples encoded by flac.
    static Bytes encode(const std::string& name, const std::vector<std::int16_t>& samples) {
        const fs::path raw = dir_ / (name + ".raw"), out = dir_ / (name + ".flac");
        // The unnamed stream is closed at the end of this statement, so the samples are on disk
        // before flac starts. They are written in the host's byte order, which must be
        // little-endian to match the options below.
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
        const std::string cmd = "flac -s -f --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 "
                                "--sample-rate=16000 -o " + out.string() + " " + raw.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read(out);
    }
    static Bytes with_total(Bytes b, std::uint64_t total) {
        // The total is a 36-bit big-endian field of STREAMINFO. Its low 32 bits fill bytes 22 to
        // 25, and its top four bits share byte 21 with part of the sample size, which has to be
        // kept. For example, 14400001 is 0xDBBA01 and is stored as 00 DB BA 01.
        for (int i = 0; i < 4; ++i) b[25 - i] = static_cast<std::uint8_t>(total >> (8 * i));
        b[21] = static_cast<std::uint8_t>((b[21] & 0xF0) | ((total >> 32) & 0x0F));
        return b;
    }
    static std::size_t metadata_end(const Bytes& b) {
        // Walks the metadata blocks from just after the 4-byte magic. Each has a 4-byte header,
        // with the last-block flag in the top bit and a 24-bit big-endian length, so a 34-byte
        // STREAMINFO leads from 4 to 42. The result is the offset of the first audio frame. The
        // stream must be well formed, since no bounds are checked.
        std::size_t pos = 4;
        for (;;) {
            const bool last = b[pos] & 0x80;
            pos += 4 + (static_cast<std::size_t>(b[pos + 1]) << 16 | b[pos + 2] << 8 | b[pos + 3]);
            if (last) return pos;
        }
    }
    static void expect_decode_rejected(const Bytes& b, const char* reason) {
        auto r = input::decode_flac(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().reason, reason);
    }

    static test_dir::TempDir* temp_;
    static fs::path dir_;
};
test_dir::TempDir* FlacInput::temp_ = nullptr;
fs::path FlacInput::dir_;

TEST_F(FlacInput, HeaderCheck) {
    const Bytes mono16 = tone("mono16", 16000, 1, 16);
    Bytes bps20 = mono16;
    // The field holds the sample size less one in five bits across two bytes. For 20 bits that is
    // 19, binary 10011: the leading 1 goes into the lowest bit of byte 20, and 0011 into the upper
    // half of byte 21.
    bps20[20] = static_cast<std::uint8_t>((bps20[20] & 0xFE) | ((19 >> 4) & 1));
    bps20[21] = static_cast<std::uint8_t>((bps20[21] & 0x0F) | ((19 & 0xF) << 4));
    Bytes not_streaminfo = mono16;
    // Byte 4 is the first block's header: the top bit marks the last block and the other seven are
    // the type. 0x04 is a Vorbis comment, and 0x80 below is STREAMINFO with the flag set.
    not_streaminfo[4] = 0x04;
    Bytes last_flag = mono16;
    last_flag[4] = 0x80;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;  // null: accepted
    };
    // Magic, block header and STREAMINFO take 4 + 4 + 34 = 42 bytes, so 41 is one too few, while
    // 42 zero bytes pass the length and fail on the magic. The patched totals need no matching
    // audio because only the header is read. The limit is 15 minutes at 16 kHz.
    const Case cases[] = {
        {"16-bit mono", mono16, nullptr},
        {"24-bit mono", tone("mono24", 16000, 1, 24), nullptr},
        {"STREAMINFO marked last", last_flag, nullptr},
        {"41 bytes", Bytes(mono16.begin(), mono16.begin() + 41), "not a FLAC stream"},
        {"no magic", Bytes(42, 0), "not a FLAC stream"},
        {"first block not STREAMINFO", not_streaminfo, "first metadata block must be STREAMINFO"},
        {"8 kHz", tone("rate8k", 8000, 1, 16), "sample rate must be 16000"},
        {"stereo", tone("stereo", 16000, 2, 16), "audio must be mono"},
        {"8-bit", tone("bits8", 16000, 1, 8), "bits per sample must be 16 or 24"},
        {"20-bit", bps20, "bits per sample must be 16 or 24"},
        {"no samples", with_total(mono16, 0), "total samples out of range"},
        {"most samples", with_total(mono16, 14400000), nullptr},
        {"too many samples", with_total(mono16, 14400001), "total samples out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = input::validate(flac_type, c.bytes);
        EXPECT_EQ(r.ok(), c.reason == nullptr);
        if (!r) {
            EXPECT_EQ(r.error(), input::Rejected{c.reason});
        }
    }
    for (const char* type : {"audio/flac; rate=16000; channels=1", "AUDIO/FLAC;RATE=16000;CHANNELS=1", ""}) {
        auto r = input::validate(type, mono16);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "input rejected: non-canonical input format");
    }
}

TEST_F(FlacInput, DecodesExactSampleValues) {
    // The extremes of the 16-bit range come first. The loop adds values from -10000 to 9999, so no
    // cast changes a value.
    std::vector<std::int16_t> pcm = {-32768, 32767, 0, 1, -1};
    for (int i = 0; i < 5000; ++i) pcm.push_back(static_cast<std::int16_t>((i * 37) % 20000 - 10000));
    auto r = input::decode_flac(encode("exact", pcm));
    ASSERT_TRUE(r) << r.error().reason;
    ASSERT_EQ(r->size(), pcm.size());
    EXPECT_EQ((*r)[0], -1.0f);
    EXPECT_EQ((*r)[1], 32767.0f / 32768.0f);
    // Dividing a 16-bit value by 32768, a power of two, is exact in a float, so the samples can be
    // compared for equality.
    for (std::size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ((*r)[i], static_cast<float>(pcm[i]) / 32768.0f) << i;

    // Deeper samples need a larger divisor: a 24-bit value divided by 32768 could come close to
    // 256, which the range check below would catch.
    auto deep = input::decode_flac(tone("deep", 16000, 1, 24, 0.5));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->size(), 8000u);
    for (float s : *deep) ASSERT_LT(std::abs(s), 1.0f);
}

TEST_F(FlacInput, BrokenStreams) {
    const Bytes good = encode("broken", std::vector<std::int16_t>(20000, 1234));
    const std::size_t frames = metadata_end(good);
    ASSERT_TRUE(input::validate(flac_type, good));

    Bytes corrupt = good;
    // Damages one byte halfway through the audio frames and leaves the metadata whole. FLAC frames
    // carry checksums, so the decoder can notice.
    corrupt[frames + (good.size() - frames) / 2] ^= 0x5A;
    ASSERT_TRUE(input::validate(flac_type, corrupt));  // only the header is checked there
    expect_decode_rejected(corrupt, "bad FLAC frame");

    Bytes trailing = good;
    trailing.insert(trailing.end(), {0x12, 0x34, 0x56, 0x78});
    expect_decode_rejected(trailing, "bad FLAC frame");

    // A second STREAMINFO block, and a second Vorbis comment block.
    Bytes two_streaminfo(good.begin(), good.begin() + 42);
    // Bytes 4 to 42 are the whole STREAMINFO block with its header. The first copy must not be
    // marked last, or the second would be read as audio.
    two_streaminfo[4] = 0x00;
    two_streaminfo.insert(two_streaminfo.end(), good.begin() + 4, good.begin() + 42);
    two_streaminfo.insert(two_streaminfo.end(), good.begin() + 42, good.end());
    expect_decode_rejected(two_streaminfo, "bad FLAC");

    const Bytes sox = tone("comment", 16000, 1, 16);
    const std::size_t sox_frames = metadata_end(sox);
    // The edit below relies on this layout. The mask removes the last-block flag, which may or may
    // not be set.
    ASSERT_EQ(sox[42] & 0x7F, 4) << "sox writes a Vorbis comment after STREAMINFO";
    Bytes two_comments(sox.begin(), sox.begin() + static_cast<long>(sox_frames));
    // Clears the last-block flag on the first comment, so that a reader goes on to the blocks
    // after it.
    two_comments[42] = 0x04;
    two_comments.insert(two_comments.end(), sox.begin() + 42, sox.end());
    expect_decode_rejected(two_comments, "bad FLAC");

    // The cut keeps STREAMINFO whole and falls inside the block after it. Damage in the metadata
    // reads as "bad FLAC", damage in the audio as "bad FLAC frame".
    expect_decode_rejected(Bytes(good.begin(), good.begin() + 50), "bad FLAC");
}

TEST_F(FlacInput, SampleCountAgainstTheDeclaredTotal) {
    const Bytes good = encode("count", std::vector<std::int16_t>(20000, -7));
    // The declared total is an upper bound: one sample beyond it is refused, but fewer are
    // accepted, down to none when the stream stops after its metadata.
    expect_decode_rejected(with_total(good, 19999), "more samples than declared");
    auto fewer = input::decode_flac(with_total(good, 30000));
    ASSERT_TRUE(fewer);
    EXPECT_EQ(fewer->size(), 20000u);  // a stream that ends early is taken as it is
    auto none = input::decode_flac(Bytes(good.begin(), good.begin() + static_cast<long>(metadata_end(good))));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(EmbedBatch, Refusals) {
    auto nested = [](int depth) {
        std::string s = "{\"inputs\":";
        // The object itself is one level, so depth - 1 arrays go inside it: nested(3) gives two
        // arrays, one in the other. At 128 the parser refuses, while 127 still parses and fails on
        // its content.
        s += std::string(static_cast<std::size_t>(depth - 1), '[') + std::string(static_cast<std::size_t>(depth - 1), ']');
        return s + "}";
    };
    std::string many = "{\"inputs\":[";
    for (int i = 0; i < 2049; ++i) many += i ? ",\"\"" : "\"\"";
    many += "]}";
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    // Each reason also shows which check speaks first. The row with the NUL byte passes its
    // length, 16 + 1 + 5 = 22, because a plain literal would end at the NUL.
    const Case cases[] = {
        {"not UTF-8", "{\"inputs\":[\"\xff\"]}", "not UTF-8"},
        {"overlong", "{\"inputs\":[\"\xc0\xaf\"]}", "not UTF-8"},
        {"empty", "", "not JSON"},
        {"two values", R"({"inputs":["a"]} {})", "not JSON"},
        {"byte-order mark", "\xEF\xBB\xBF{\"inputs\":[\"a\"]}", "not JSON"},
        {"NUL byte after the value", std::string("{\"inputs\":[\"a\"]}\0xyz{[", 22), "not JSON"},
        {"lone surrogate", R"({"inputs":["\ud800"]})", "not JSON"},
        {"too deep", nested(128), "not JSON"},
        {"deepest", nested(127), "inputs must be strings"},
        {"array", "[1]", "not a JSON object"},
        {"string", "\"s\"", "not a JSON object"},
        {"empty object", "{}", "unexpected keys"},
        {"second key", R"({"inputs":["a"],"x":1})", "unexpected keys"},
        {"other key", R"({"input":["a"]})", "missing inputs array"},
        {"string inputs", R"({"inputs":"a"})", "missing inputs array"},
        {"no inputs", R"({"inputs":[]})", "inputs count out of range"},
        {"2,049 inputs", many, "inputs count out of range"},
        {"number after string", R"({"inputs":["a",1]})", "inputs must be strings"},
        {"65,537 bytes", "{\"inputs\":[\"" + std::string(65537, 'a') + "\"]}", "input too long"},
        {"escapes count as their character", "{\"inputs\":[\"a" + [] {
             std::string s;
             // The limit counts UTF-8 bytes after escapes are resolved: one "a" and 32768 two-byte
             // characters make 65537 bytes, one over, though they are only 32769 characters.
             for (int i = 0; i < 32768; ++i) s += "\\u00e9";
             return s;
         }() + "\"]}", "input too long"},
        {"combining accent", R"({"inputs":["ok","e\u0301"]})", "input not NFC"},
        {"conjoining jamo", "{\"inputs\":[\"\xe1\x84\x80\xe1\x85\xa1\"]}", "input not NFC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = input::parse_embed_batch(bytes_of(c.text));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().reason, c.reason);
        // The header check must give the same reason as the reader for every refused batch.
        auto v = input::validate("application/vnd.quor.embed-batch.v1+json", bytes_of(c.text));
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().reason, c.reason);
    }
}

TEST(EmbedBatch, Accepted) {
    std::string most = "{\"inputs\":[";
    for (int i = 0; i < 2048; ++i) most += i ? ",\"x\"" : "\"x\"";
    most += "]}";
    EXPECT_EQ(input::parse_embed_batch(bytes_of(most))->size(), 2048u);
    const std::string longest = std::string(65536, 'a');
    EXPECT_EQ(input::parse_embed_batch(bytes_of("{\"inputs\":[\"" + longest + "\"]}"))->at(0), longest);
    // White space around the document is allowed. The first array alone would be refused for its
    // number. The last string is the single character U+FB01, which NFC leaves as it is.
    auto r = input::parse_embed_batch(bytes_of(" {\"inputs\":[1],\"inputs\":[\"\",\"\\u00e9\",\"\xef\xac\x81\"]}\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"", "\xc3\xa9", "\xef\xac\x81"}));  // a repeated key keeps the last value
}

}  // namespace
