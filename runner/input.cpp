/*
 * Checks untrusted job input and turns it into plain values: a FLAC stream into mono float
 * samples, a JSON batch into a list of texts. Every refusal travels as a Rejected with a short
 * fixed reason. For audio, the header and the metadata layout are checked by hand before libFLAC
 * sees the bytes; its callbacks then share one DecodeState, which carries the read position, the
 * collected samples and the reason for a failure. For text, the raw bytes must be UTF-8 before
 * they are parsed, and each string must be in NFC.
 */
#include "runner/input.h"

#include <FLAC/stream_decoder.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>

#include "proto/strict_json.h"

namespace input {
namespace {

Rejected reject(const char* reason) { return Rejected{reason}; }

// The STREAMINFO facts the checks need.
struct StreamInfo {
    unsigned bits_per_sample = 0;
    std::uint64_t total_samples = 0;
};

// The header check: "fLaC", STREAMINFO first, then its rate, channels, depth
// and sample count. Only the first 42 bytes are read.
quor::Result<StreamInfo, Rejected> check_flac_header(std::span<const std::uint8_t> b) {
    // The size test must come first, as it covers every fixed index below. 42 is the 4-byte
    // marker, a 4-byte block header and the 34 bytes (0x22) of STREAMINFO.
    if (b.size() < 42 || std::memcmp(b.data(), "fLaC", 4) != 0) return reject("not a FLAC stream");
    // The top bit of byte 4 only says whether this is the last metadata block.
    if ((b[4] & 0x7F) != 0 || b[5] != 0 || b[6] != 0 || b[7] != 0x22) {
        return reject("first metadata block must be STREAMINFO");
    }
    // Bytes 18 to 25 hold four packed big-endian fields: 20 bits of rate, 3 of channels less one,
    // 5 of depth less one, 36 of sample count. For example 03 E8 00 F0 00 00 3E 80 gives rate
    // 16000, channels 0 (mono), depth 15 (16 bits) and 16000 samples, one second.
    std::uint64_t v = 0;
    for (std::size_t i = 18; i < 26; ++i) v = v << 8 | b[i];
    const std::uint64_t rate = v >> 44;
    const std::uint64_t channels_minus_one = (v >> 41) & 0x7;
    const std::uint64_t bps_minus_one = (v >> 36) & 0x1F;
    const std::uint64_t total = v & ((1ULL << 36) - 1);
    if (rate != 16000) return reject("sample rate must be 16000");
    if (channels_minus_one != 0) return reject("audio must be mono");
    if (bps_minus_one != 15 && bps_minus_one != 23) return reject("bits per sample must be 16 or 24");
    if (total < 1 || total > max_samples) return reject("total samples out of range");
    return StreamInfo{static_cast<unsigned>(bps_minus_one + 1), total};
}

// Walks the metadata blocks before the decoder sees them: the decoder takes a
// second STREAMINFO or Vorbis comment block without complaint, and the format
// allows only one of each. A block that runs past the end is refused too.
quor::Result<void, Rejected> check_metadata_blocks(std::span<const std::uint8_t> b) {
    constexpr unsigned streaminfo = 0, vorbis_comment = 4, forbidden = 127;
    unsigned streaminfos = 0, comments = 0;
    std::size_t pos = 4;
    for (;;) {
        // The caller has already run check_flac_header, so pos starts within the data, and the two
        // length checks keep it there; without them these unsigned subtractions would wrap to huge
        // values. An empty block still advances pos by 4, so the loop ends.
        if (b.size() - pos < 4) return reject("bad FLAC");
        const unsigned type = b[pos] & 0x7F;
        const bool last = (b[pos] & 0x80) != 0;
        const std::size_t len = static_cast<std::size_t>(b[pos + 1]) << 16 | static_cast<std::size_t>(b[pos + 2]) << 8 |
                                b[pos + 3];
        if (b.size() - pos - 4 < len) return reject("bad FLAC");
        if (type == streaminfo && ++streaminfos > 1) return reject("bad FLAC");
        if (type == vorbis_comment && ++comments > 1) return reject("bad FLAC");
        if (type == forbidden) return reject("bad FLAC");
        pos += 4 + len;
        if (last) return {};
    }
}

struct DecodeState {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    StreamInfo info;
    float scale = 1.0f;
    bool in_frames = false;
    // Null until a callback refuses the stream. The callbacks cannot return a Rejected through
    // libFLAC, so they leave the reason here for decode_flac to pick up.
    const char* failure = nullptr;
    std::vector<float> samples;
};

FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* n, void* data) {
    auto& s = *static_cast<DecodeState*>(data);
    // On entry *n is the room in the buffer, on return the bytes delivered. pos never passes the
    // end, so the subtraction cannot wrap.
    const std::size_t take = std::min(*n, s.bytes.size() - s.pos);
    *n = take;
    if (take == 0) return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    std::memcpy(buffer, s.bytes.data() + s.pos, take);
    s.pos += take;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const channels[], void* data) {
    auto& s = *static_cast<DecodeState*>(data);
    // A frame may not change the shape STREAMINFO announced.
    if (frame->header.channels != 1 || frame->header.bits_per_sample != s.info.bits_per_sample) {
        s.failure = "bad FLAC frame";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    for (unsigned i = 0; i < frame->header.blocksize; ++i) {
        // The scale is 2^(depth - 1), so samples land in [-1, 1): at 16 bits, -32768 becomes -1.0
        // and 16384 becomes 0.5. A float holds 24-bit samples exactly too.
        s.samples.push_back(static_cast<float>(channels[0][i]) / s.scale);
        if (s.samples.size() > s.info.total_samples) {
            s.failure = "more samples than declared";
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata*, void*) {}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    auto& s = *static_cast<DecodeState*>(data);
    // The first reason is kept, so a later decoder error does not hide the one that came before
    // it.
    if (s.failure == nullptr) s.failure = s.in_frames ? "bad FLAC frame" : "bad FLAC";
}

struct DecoderDeleter {
    void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

bool is_nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    QUOR_CHECK(U_SUCCESS(status));
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    // The quick check decides most texts; "maybe" needs the full comparison.
    const UNormalizationCheckResult quick = nfc->quickCheck(u, status);
    if (U_SUCCESS(status) && quick == UNORM_YES) return true;
    if (U_SUCCESS(status) && quick == UNORM_NO) return false;
    // ICU functions do nothing when handed a failed status, so an error from the quick check must
    // be cleared first. "x" followed by U+0301 is a "maybe" that passes here; "e" followed by
    // U+0301 fails, since it composes to U+00E9.
    status = U_ZERO_ERROR;
    const bool normalized = nfc->isNormalized(u, status);
    return U_SUCCESS(status) && normalized;
}

}  // namespace

// Empty input passes. The narrowed second-byte ranges refuse overlong forms (E0 80), surrogates
// (ED A0) and values above U+10FFFF (F4 90). E2 82 AC sets n to 2 and advances i by 3; cut off
// after E2 82, it fails the length check.
bool is_utf8(std::span<const std::uint8_t> b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        std::size_t n = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c < 0x80) n = 0;
        else if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        else return false;
        if (b.size() - i - 1 < n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const std::uint8_t t = b[i + k];
            if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return false;
        }
        i += n + 1;
    }
    return true;
}

// A batch is parsed in full and the result dropped, but for audio only the header is looked at: a
// stream accepted here can still be refused by decode_flac.
quor::Result<void, Rejected> validate(std::string_view media_type, std::span<const std::uint8_t> bytes) {
    if (media_type == embed_batch_media_type) {
        QUOR_TRY(parse_embed_batch(bytes));
        return {};
    }
    if (media_type == flac_media_type) {
        QUOR_TRY(check_flac_header(bytes));
        return {};
    }
    return reject("non-canonical input format");
}

quor::Result<std::vector<float>, Rejected> decode_flac(std::span<const std::uint8_t> bytes) {
    DecodeState s;
    s.info = QUOR_TRY(check_flac_header(bytes));
    QUOR_TRY(check_metadata_blocks(bytes));
    s.bytes = bytes;
    s.scale = s.info.bits_per_sample == 16 ? 32768.0f : 8388608.0f;

    // Declared after s, so the decoder is destroyed first and its pointer to s stays valid
    // throughout.
    std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> dec(FLAC__stream_decoder_new());
    QUOR_CHECK(dec != nullptr);
    if (FLAC__stream_decoder_init_stream(dec.get(), on_read, nullptr, nullptr, nullptr, nullptr, on_write, on_metadata,
                                         on_error, &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return reject("bad FLAC");
    }
    if (!FLAC__stream_decoder_process_until_end_of_metadata(dec.get()) || s.failure != nullptr) {
        return reject("bad FLAC");
    }
    s.in_frames = true;
    // The count comes from the input, but check_flac_header has capped it at max_samples, which
    // bounds this allocation.
    s.samples.reserve(s.info.total_samples);
    // One frame at a time, so that the first error ends the decode instead of
    // the decoder searching on for the next frame.
    while (FLAC__stream_decoder_get_state(dec.get()) != FLAC__STREAM_DECODER_END_OF_STREAM) {
        const bool ok = FLAC__stream_decoder_process_single(dec.get());
        // Tested before ok, because an abort from on_write also makes the call fail and its more
        // precise reason should win.
        if (s.failure != nullptr) return reject(s.failure);
        if (!ok) return reject("bad FLAC frame");
    }
    return std::move(s.samples);
}

quor::Result<std::vector<std::string>, Rejected> parse_embed_batch(std::span<const std::uint8_t> bytes) {
    if (!is_utf8(bytes)) return reject("not UTF-8");
    auto doc = strict_json::parse(bytes, strict_json::Keys::last_wins);
    if (!doc) return reject("not JSON");
    if (!doc->is_object()) return reject("not a JSON object");
    // Together with the lookup below, this makes "inputs" the only key: {} and an object with an
    // extra key give "unexpected keys", a single key of another name "missing inputs array".
    if (doc->size() != 1) return reject("unexpected keys");
    const auto it = doc->find("inputs");
    if (it == doc->end() || !it->is_array()) return reject("missing inputs array");
    if (it->empty() || it->size() > max_batch_texts) return reject("inputs count out of range");
    std::vector<std::string> texts;
    texts.reserve(it->size());
    for (auto& element : *it) {
        if (!element.is_string()) return reject("inputs must be strings");
        auto& text = element.get_ref<std::string&>();
        // The limit counts UTF-8 bytes, not characters, and a text of exactly max_text_bytes
        // passes. One bad text refuses the whole batch.
        if (text.size() > max_text_bytes) return reject("input too long");
        if (!is_nfc(text)) return reject("input not NFC");
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace input
