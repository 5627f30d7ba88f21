/*
 * Turns a bundle's files into a speech model with its token tables, and audio samples into timed
 * text. Loading reads the configuration and tokenizer before it takes the weights. For each
 * window, transcribe has decode_window compute a spectrogram, encode it and pick tokens step by
 * step, then text_of maps the ids back to bytes and trimmed UTF-8. The language chosen in one
 * window is passed on to the next, so detection settles it for the rest of the audio. The model
 * holds the encoded audio and decoder caches between calls, so encoding has to precede scoring,
 * and the caches are cleared once a window is decoded.
 */
#include "runner/backends/transcriber.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "quor_build_settings.h"
#include "proto/strict_json.h"
#include "runner/backends/kernels.h"
#include "runner/backends/mel.h"
#include "runner/backends/safetensors.h"
#include "runner/backends/vocab_argmax.h"

namespace transcriber {
namespace {

using backends::BundleFiles;
using backends::WhisperConfig;
using backends::WhisperModel;
namespace json = ::strict_json;


constexpr std::size_t window_samples = 480000;  // 30 s at 16 kHz
// The same 30 s counted in spectrogram frames, 160 samples each; decode_window drops frames beyond
// it.
constexpr std::size_t max_window_frames = 3000;

// The byte that a character of the byte-level token alphabet stands for:
// printable bytes stand for themselves, the other 68 bytes (in order) for
// U+0100 onwards. Nothing for any other character.
std::optional<std::uint8_t> byte_of(char32_t c) {
    if ((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255)) return static_cast<std::uint8_t>(c);
    // Characters below 256 that reach this line, such as a plain space, are outside the alphabet:
    // their bytes are written as U+0100 to U+0143 instead.
    if (c < 256 || c >= 256 + 68) return std::nullopt;
    const std::uint32_t n = c - 256;
    // U+0120 gives n = 32, the space byte.
    if (n < 33) return static_cast<std::uint8_t>(n);            // bytes 0 … 32
    // U+0121 gives n = 33 and so byte 127; n = 66 gives byte 160.
    if (n < 67) return static_cast<std::uint8_t>(127 + n - 33);  // bytes 127 … 160
    // Just n = 67 is left: byte 173, the gap between the two upper printable ranges.
    return static_cast<std::uint8_t>(173);
}

// UTF-8 decoding that replaces each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(const std::string& in) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
    const std::size_t n = in.size();
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t b = s[i];
        std::size_t len = 0;
        // These bounds hold for the second byte alone, later ones take 80 to BF. The narrower
        // ranges reject overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b < 0x80) len = 1;
        else if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
        // good counts the bytes that fit so far. It starts at 0 for a byte that cannot begin a
        // character, such as a stray continuation byte.
        std::size_t good = len ? 1 : 0;
        while (good < len && i + good < n) {
            const std::uint8_t c = s[i + good];
            if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) break;
            ++good;
        }
        if (len != 0 && good == len) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips just the bytes that fitted, so the byte that broke the sequence is read
            // afresh: E2 82 41 becomes one U+FFFD and then "A". The minimum of 1 keeps the loop
            // moving past a byte that cannot start a character.
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

// Trims characters with the White_Space property at both ends of valid UTF-8.
std::string trim_white(const std::string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t begin = 0, end = n;
    while (begin < end) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, end, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin = next;
    }
    // Stops at begin, so a string of white space alone ends with begin == end and gives an empty
    // result.
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

quor::Result<nlohmann::json, std::string> read_json_file(BundleFiles& files, const std::string& name) {
    const auto it = files.find(name);
    if (it == files.end()) return quor::Err("bundle invalid: bundle lacks " + name);
    auto doc = json::parse_fields(it->second, json::Keys::last_wins);
    if (!doc) return quor::Err(name + ": " + doc.error());
    return doc;
}

// The object at "/model/vocab", when there is one.
const nlohmann::json* model_vocab(const nlohmann::json& tok) {
    if (!tok.is_object()) return nullptr;
    const auto model = tok.find("model");
    if (model == tok.end() || !model->is_object()) return nullptr;
    const auto vocab = model->find("vocab");
    return vocab != model->end() && vocab->is_object() ? &*vocab : nullptr;
}

struct TokenTables {
    std::unordered_map<std::uint32_t, std::string> id_to_token;
    std::map<std::string, std::uint32_t> token_to_id;  // the added tokens
};

// The token tables of tokenizer.json. Its document, many times the size of
// the tables, is released before the weights are loaded, and without
// allocating, also when memory runs out while the tables are read.
quor::Result<TokenTables, std::string> read_token_tables(BundleFiles& files) {
    nlohmann::json doc = QUOR_TRY(read_json_file(files, "tokenizer.json"));
    // Declared after doc, so it is destroyed before doc on every way out of the function.
    const json::ReleaseOnExit release(doc);
    const nlohmann::json& tok = doc;

    TokenTables t;
    if (const nlohmann::json* vocab = model_vocab(tok)) {
        for (const auto& [name, id] : vocab->items()) {  // bytewise name order: a later name wins
            if (id.is_number_unsigned())
                t.id_to_token.insert_or_assign(static_cast<std::uint32_t>(id.get<std::uint64_t>()), name);
        }
    }
    if (tok.is_object() && tok.contains("added_tokens") && tok["added_tokens"].is_array()) {
        for (const auto& e : tok["added_tokens"]) {
            // Malformed entries are skipped, not reported; if one of the four required tokens is
            // lost this way, load fails on its name. When a content occurs twice, the later id
            // wins.
            if (!e.is_object() || !e.contains("id") || !e["id"].is_number_unsigned() || !e.contains("content") ||
                !e["content"].is_string())
                continue;
            t.token_to_id.insert_or_assign(e["content"].get<std::string>(),
                                           static_cast<std::uint32_t>(e["id"].get<std::uint64_t>()));
        }
    }
    return t;
}

}  // namespace

std::optional<std::string> whisper_language(const std::optional<std::string>& hint) {
    if (!hint) return std::nullopt;
    // Without a separator the whole hint is kept. "en-US" gives "en"; "-x" gives an empty code,
    // which the length test turns away.
    std::string code = hint->substr(0, hint->find_first_of("-_"));
    if (code.size() < 2 || code.size() > 3) return std::nullopt;
    for (char& c : code) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') return std::nullopt;
    }
    return code;
}

const char* Transcriber::backend() { return quor_build::tensor_backend; }

quor::Result<Transcriber, std::string> Transcriber::load(BundleFiles& files) {
    const auto config_file = files.find("config.json");
    if (config_file == files.end()) return quor::Err(std::string("bundle invalid: bundle lacks config.json"));
    const WhisperConfig cfg = QUOR_TRY(backends::parse_whisper_config(config_file->second));
    TokenTables tables = QUOR_TRY(read_token_tables(files));

    // Filled in the order of names; the assignments to the members at the end of load rely on the
    // same order.
    std::uint32_t specials[4];
    const char* names[4] = {"<|startoftranscript|>", "<|transcribe|>", "<|notimestamps|>", "<|endoftext|>"};
    for (int i = 0; i < 4; ++i) {
        const auto it = tables.token_to_id.find(names[i]);
        if (it == tables.token_to_id.end()) return quor::Err("tokenizer lacks " + std::string(names[i]));
        specials[i] = it->second;
    }
    std::vector<float> filters = mel::mel_filters(cfg.num_mel_bins);

    const auto weights_file = files.find("model.safetensors");
    if (weights_file == files.end()) return quor::Err(std::string("bundle lacks model.safetensors"));
    // The bytes leave the caller's map and the entry is erased, so the same map cannot serve a
    // second load.
    backends::FileBytes weights = std::move(weights_file->second);
    files.erase(weights_file);
    const auto st = QUOR_TRY(tensor::SafeTensors::open(std::move(weights)));
    Transcriber t(QUOR_TRY(WhisperModel::load(cfg, st)));
    t.mel_filters_ = std::move(filters);
    t.id_to_token_ = std::move(tables.id_to_token);
    t.token_to_id_ = std::move(tables.token_to_id);
    // Reads the member, because tables.token_to_id has already been moved from.
    for (const auto& [text, id] : t.token_to_id_) t.added_ids_.insert(id);
    t.sot_ = specials[0];
    t.transcribe_ = specials[1];
    t.notimestamps_ = specials[2];
    t.eot_ = specials[3];
    // Caps the new tokens per window at half the decoder's positions: 448 positions allow 224.
    t.max_steps_ = cfg.max_target_positions / 2;
    return t;
}

std::vector<std::pair<std::string, std::uint32_t>> Transcriber::language_tokens() const {
    std::vector<Language> out;
    for (const auto& [text, id] : token_to_id_) {
        // Four characters are delimiters, so these lengths admit codes of 2 to 5 letters: "<|en|>"
        // has 6 characters, while "<|transcribe|>" is too long to pass for a language.
        if (text.size() < 6 || text.size() > 9 || !text.starts_with("<|") || !text.ends_with("|>")) continue;
        const std::string code = text.substr(2, text.size() - 4);
        if (std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) out.emplace_back(code, id);
    }
    // The map yields names in order; decode_window needs ascending ids for its tie rule.
    std::stable_sort(out.begin(), out.end(), [](const Language& a, const Language& b) { return a.second < b.second; });
    return out;
}

quor::Result<std::vector<float>, std::string> Transcriber::logits_last(std::span<const std::uint32_t> tokens,
                                                                      bool flush) {
    return model_.logits_last(tokens, flush);
}

std::string Transcriber::text_of(std::span<const std::uint32_t> ids) const {
    std::string bytes;
    for (std::uint32_t id : ids) {
        if (added_ids_.count(id)) continue;
        const auto it = id_to_token_.find(id);
        if (it == id_to_token_.end()) continue;
        const auto* s = reinterpret_cast<const std::uint8_t*>(it->second.data());
        const auto n = static_cast<std::int32_t>(it->second.size());
        for (std::int32_t i = 0; i < n;) {
            UChar32 c;
            U8_NEXT(s, i, n, c);
            // U8_NEXT has already moved i past the ill-formed bytes, so skipping them cannot stall
            // the loop.
            if (c < 0) continue;
            if (const auto b = byte_of(static_cast<char32_t>(c))) bytes.push_back(static_cast<char>(*b));
        }
    }
    // Decoding waits until the bytes of all tokens are joined, since one character may be split
    // between tokens. Trimming comes last because it expects valid UTF-8.
    return trim_white(utf8_lossy(bytes));
}

quor::Result<std::vector<std::uint32_t>, std::string> Transcriber::decode_window(std::span<const float> window,
                                                                                std::optional<Language>& language,
                                                                                const std::vector<Language>& langs) {
    const WhisperConfig& cfg = model_.config();
    // The spectrogram takes as many threads as the tensor library.
    const mel::Spectrogram spec =
        mel::log_mel(window, mel_filters_, cfg.num_mel_bins, static_cast<std::size_t>(tensor::threads()));
    const std::size_t frames = std::min(spec.frames, max_window_frames);
    // Values lie band by band, so cutting frames means repacking each row: with 3001 frames, band
    // j moves from offset j * 3001 to j * 3000.
    std::vector<float> kept(cfg.num_mel_bins * frames);
    for (std::size_t j = 0; j < cfg.num_mel_bins; ++j)
        std::copy_n(spec.values.begin() + static_cast<std::ptrdiff_t>(j * spec.frames), frames,
                    kept.begin() + static_cast<std::ptrdiff_t>(j * frames));
    // The scoring calls below pass tokens alone and depend on the audio encoded here.
    QUOR_TRY(model_.encode(kept, frames));

    if (!language && !langs.empty()) {
        // Detection: the best-scoring language token after <|startoftranscript|>; ties go to the higher id.
        const std::uint32_t sot[] = {sot_};
        const auto scores = QUOR_TRY(model_.logits_last(sot, true));
        for (const auto& lang : langs) {
            // An id beyond the scores is passed over before it can become language, which keeps
            // the lookup of the current best in range.
            if (lang.second >= scores.size()) continue;
            if (!language ||
                tensor::total_order_key(scores[lang.second]) >= tensor::total_order_key(scores[language->second]))
                language = lang;
        }
    }
    // The prompt has four tokens, or three when no language is known.
    std::vector<std::uint32_t> tokens{sot_};
    if (language) tokens.push_back(language->second);
    tokens.push_back(transcribe_);
    tokens.push_back(notimestamps_);
    const std::size_t prompt = tokens.size();

    // Prompt and language tokens must not turn up as output. The end token is not added here, as
    // choosing it is what ends the loop.
    std::vector<std::uint32_t> banned = cfg.suppress_tokens;
    banned.insert(banned.end(), {sot_, transcribe_, notimestamps_});
    for (const auto& lang : langs) banned.push_back(lang.second);
    // Both limits matter: with 448 positions the step count stops first, but with 6 positions and
    // a prompt of 4 the list is full after two tokens, before the third step.
    for (std::size_t step = 0; step < max_steps_ && tokens.size() < cfg.max_target_positions; ++step) {
        if (cfg.vocab_size == 0) break;
        // The best-scoring id that is not banned; ties go to the higher id.
        const std::uint32_t best = QUOR_TRY(model_.next_token(tokens, step == 0, banned));
        if (best == eot_) break;
        tokens.push_back(best);
    }
    // The next window brings new audio, so nothing cached for this one may carry over.
    model_.clear_caches();
    // The end token was never appended, so cutting off the prompt leaves just the output, which
    // may be empty.
    return std::vector<std::uint32_t>(tokens.begin() + static_cast<std::ptrdiff_t>(prompt), tokens.end());
}

quor::Result<Transcription, std::string> Transcriber::transcribe(std::span<const float> samples,
                                                                 const std::optional<std::string>& language) {
    const auto langs = language_tokens();
    std::optional<Language> chosen;
    // A code the tokenizer has no token for leaves chosen empty, and the first window then detects
    // the language.
    if (language) {
        for (const auto& lang : langs)
            if (lang.first == *language) chosen = lang;
    }
    Transcription out;
    // i counts windows and done counts samples; empty input yields no segments.
    for (std::size_t i = 0, done = 0; done < samples.size(); ++i) {
        const std::size_t w = std::min(window_samples, samples.size() - done);
        const auto ids = QUOR_TRY(decode_window(samples.subspan(done, w), chosen, langs));
        Segment seg;
        // Computed from the window index, so rounding does not build up over long audio. For
        // 500000 samples the second window holds 20000 and runs from 30 s to 31.25 s.
        seg.start = static_cast<float>(i * window_samples) / static_cast<float>(mel::sample_rate);
        seg.end = seg.start + static_cast<float>(w) / static_cast<float>(mel::sample_rate);
        seg.text = text_of(ids);
        out.segments.push_back(std::move(seg));
        done += w;
    }
    if (chosen) out.language = chosen->first;
    return out;
}

}  // namespace transcriber
