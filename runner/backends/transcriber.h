// The speech transcription backend: a Whisper-type model, its mel filter bank
// and the token tables of its tokenizer.json, loaded from a bundle's files;
// transcribe cuts 16 kHz audio into 30 s windows and decodes each greedily
// into one timed segment. One Transcriber per job, used from one thread; the
// log-mel front end and the tensor library use worker threads of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proto/result.h"
#include "runner/backends/bundle_files.h"
#include "runner/backends/whisper.h"

namespace transcriber {

struct Segment {
    std::string text;
    float start = 0.0f;  // seconds
    float end = 0.0f;
};

struct Transcription {
    std::vector<Segment> segments;    // one per window, in order
    std::optional<std::string> language;
};

// The language code of a request's hint: the part before the first '-' or
// '_', ASCII lower-cased, when it is 2 or 3 letters a to z; otherwise none.
std::optional<std::string> whisper_language(const std::optional<std::string>& hint);

class Transcriber {
public:
    // Reads config.json and tokenizer.json, builds the filter bank, and moves
    // model.safetensors out of files. Fails with "bundle invalid: bundle lacks
    // config.json" (or tokenizer.json), a reader's message, "tokenizer lacks
    // <|…|>", "bundle lacks model.safetensors", or the tensor library's message.
    static quor::Result<Transcriber, std::string> load(backends::BundleFiles& files);

    // Transcribes samples (16 kHz mono). language: a code from whisper_language.
    // A failure of the model ends the whole transcription with its text.
    quor::Result<Transcription, std::string> transcribe(std::span<const float> samples,
                                                        const std::optional<std::string>& language);

    // The scores for the token after tokens (see WhisperModel::logits_last).
    quor::Result<std::vector<float>, std::string> logits_last(std::span<const std::uint32_t> tokens, bool flush);

    // The text of decoded ids: added tokens and unknown ids are skipped, the rest
    // mapped through the byte-level table, decoded as UTF-8 (invalid sequences
    // become U+FFFD) and trimmed of white space.
    std::string text_of(std::span<const std::uint32_t> ids) const;

    // The (code, id) pairs of the language tokens, by id.
    std::vector<std::pair<std::string, std::uint32_t>> language_tokens() const;

    // Switches the decoder's key/value cache off: every step recomputes the
    // whole token list (the literal form the cached one must agree with).
    void set_cache_enabled(bool on) { model_.set_cache_enabled(on); }
    static const char* backend();

private:
    explicit Transcriber(backends::WhisperModel model) : model_(std::move(model)) {}
    using Language = std::pair<std::string, std::uint32_t>;
    // Decodes one window; returns the tokens chosen after the prompt. Settles
    // language by detection when it is still open.
    quor::Result<std::vector<std::uint32_t>, std::string> decode_window(std::span<const float> window,
                                                                       std::optional<Language>& language,
                                                                       const std::vector<Language>& langs);

    backends::WhisperModel model_;
    std::vector<float> mel_filters_;
    std::unordered_map<std::uint32_t, std::string> id_to_token_;
    std::map<std::string, std::uint32_t> token_to_id_;
    std::unordered_set<std::uint32_t> added_ids_;  // every id that token_to_id_ maps to
    std::size_t max_steps_ = 0;
    std::uint32_t sot_ = 0, transcribe_ = 0, notimestamps_ = 0, eot_ = 0;
};

}  // namespace transcriber
