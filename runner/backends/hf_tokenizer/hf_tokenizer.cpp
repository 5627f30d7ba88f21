/*
 * Turns text into token ids by the components a tokenizer definition describes. from_bytes reads
 * the optional configuration for a token limit and a pad token, then builds an Engine from the
 * definition. encode checks the input, cuts out the added tokens matched in the raw text, and
 * passes each plain stretch to Engine::tokenize_plain, which normalises it, cuts out the tokens
 * matched in that form, pre-tokenises the rest and runs the model. The ids are gathered in one
 * vector in text order, shortened to the limit, and framed last by the post-processor.
 */
#include "runner/backends/hf_tokenizer/hf_tokenizer.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "proto/strict_json.h"
#include "runner/backends/hf_tokenizer/added_tokens.h"
#include "runner/backends/hf_tokenizer/model.h"
#include "runner/backends/hf_tokenizer/normalizer.h"
#include "runner/backends/hf_tokenizer/post_processor.h"
#include "runner/backends/hf_tokenizer/pre_tokenizer.h"
#include "runner/backends/hf_tokenizer/text.h"

namespace hf_tokenizer {

using nlohmann::json;

// The components of one tokenizer definition.
class Engine {
public:
    AddedTokens added;
    // The normalizer, pre_tokenizer and post_processor may be null, and their step is then
    // skipped; the model is used without such a test.
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<Model> model;
    std::unique_ptr<PostProcessor> post_processor;

    std::optional<std::uint32_t> token_to_id(std::string_view token) const {
        // An added token takes precedence over a model entry with the same text.
        if (auto id = added.id_of(token)) return id;
        return model->token_to_id(token);
    }

    // The ids of one stretch of plain text from the input.
    quor::Result<void, std::string> tokenize_plain(std::string_view raw, bool at_start,
                                                   std::vector<std::uint32_t>& ids) const {
        std::string normalized = normalizer ? QUOR_TRY(normalizer->normalize(std::string(raw))) : std::string(raw);
        bool first = at_start;
        for (const auto& seg : added.split(normalized, /*normalized=*/true)) {
            if (seg.id) {
                ids.push_back(*seg.id);
            } else {
                // The flag marks a piece that begins the whole input. Comparing data pointers
                // works because split returns views into normalized, so only a segment at its very
                // first byte can have the same address.
                std::vector<Piece> pieces{{std::string(seg.text), first && seg.text.data() == normalized.data()}};
                if (pre_tokenizer) QUOR_TRY(pre_tokenizer->split(pieces));
                for (const auto& p : pieces)
                    if (!p.text.empty()) QUOR_TRY(model->tokenize(p.text, ids));
            }
        }
        return {};
    }
};

namespace {

// The limit used when the configuration gives no usable one; limit_cap bounds larger values.
constexpr std::uint64_t default_limit = 512;
constexpr std::uint64_t limit_cap = 8192;

// Names a JSON value for the "invalid type" messages: 5 gives integer `5`, an array gives
// "sequence".
std::string kind_of(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
        case json::value_t::string: return "string " + j.dump();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
        case json::value_t::number_float: return "floating point `" + j.dump() + "`";
        case json::value_t::array: return "sequence";
        default: return "map";
    }
}

// "line L column C" of byte `at` of text.
std::string position(std::string_view text, std::size_t at) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') ++line, column = 0;
        else ++column;
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Leaves out trailing whitespace, so that an error about a whole document points at the end of its
// value and not at blank lines after it.
std::size_t end_of_value(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '\t')) --n;
    return n;
}

// Parses a document (a repeated key: the last value stands), refusing a
// repeated top-level key among `watched`. The strict reader's depth limit also
// bounds how deeply components nest.
quor::Result<json, std::string> parse(std::string_view text, std::initializer_list<const char*> watched) {
    auto doc = strict_json::parse(text, strict_json::Keys::last_wins);
    if (!doc) return quor::Err(std::move(doc).error().text);
    // With no keys to watch, as for the tokenizer definition, the second reading is skipped.
    if (watched.size() == 0 || !doc->is_object()) return std::move(*doc);
    // The same text again, watching the top-level keys as they are read.
    std::vector<std::string> seen;
    std::optional<std::string> repeated;
    json::parser_callback_t cb = [&](int d, json::parse_event_t ev, json& parsed) {
        // Depth 1 is the top-level object's own keys; the same name deeper in the document is
        // allowed to recur. Only the first repeat is kept.
        if (ev == json::parse_event_t::key && d == 1 && !repeated) {
            const auto& k = parsed.get_ref<const std::string&>();
            for (const char* w : watched) {
                if (k != w) continue;
                if (std::find(seen.begin(), seen.end(), k) != seen.end()) repeated = k;
                seen.push_back(k);
            }
        }
        return true;
    };
    // Run for the callback alone: the strict reader has already accepted the text, and its
    // document is the one returned.
    std::ignore = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (repeated) {
        // The position just after the repeated key's second appearance.
        std::string quoted = json(*repeated).dump();
        // The callback reports no byte offset, so the quoted key is searched for in the text. If
        // no second occurrence is found, as can happen when one is spelled with escapes, the end
        // of the text is reported.
        std::size_t first = text.find(quoted);
        std::size_t second = text.find(quoted, first + quoted.size());
        return quor::Err("duplicate field `" + *repeated + "` at " +
                         position(text, second == std::string_view::npos ? text.size() : second + quoted.size()));
    }
    return std::move(*doc);
}

// The token limit a model_max_length value gives.
std::uint64_t resolve_limit(const json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // 1 gives 512, 384 stays 384, and 100000 becomes 8192.
        return n < 2 ? default_limit : std::min(n, limit_cap);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Whole floats such as 384.0 count as integers. The upper bound keeps the cast in range
        // and sends huge values to the default: 1e30 gives 512, not 8192.
        if (d == std::floor(d) && d >= 2 && d < 1e15) return std::min(static_cast<std::uint64_t>(d), limit_cap);
    }
    return default_limit;  // negative, absent, null or not a number
}

// Accepts the token as a plain string or as an object carrying it in "content"; other values give
// the default.
std::string resolve_pad_token(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object()) {
        auto c = v.find("content");
        if (c != v.end() && c->is_string()) return c->get<std::string>();
    }
    return "<pad>";
}

struct ConfigValues {
    std::uint64_t limit = default_limit;
    std::string pad_token = "<pad>";
};

// The configuration may be an object or an array of exactly two elements, limit first and pad
// token second. A missing member becomes null, which the resolve functions turn into their
// defaults.
quor::Result<ConfigValues, std::string> read_config(std::string_view text) {
    json doc = QUOR_TRY(parse(text, {"model_max_length", "pad_token"}));
    json limit, pad;
    if (doc.is_object()) {
        limit = doc.value("model_max_length", json());
        pad = doc.value("pad_token", json());
    } else if (doc.is_array()) {
        if (doc.size() != 2)
            return quor::Err("invalid length " + std::to_string(doc.size()) +
                             ", expected struct TokenizerConfig with 2 elements at " + position(text, end_of_value(text)));
        limit = doc[0];
        pad = doc[1];
    } else {
        return quor::Err("invalid type: " + kind_of(doc) + ", expected struct TokenizerConfig at " +
                         position(text, end_of_value(text)));
    }
    return ConfigValues{resolve_limit(limit), resolve_pad_token(pad)};
}

quor::Result<std::unique_ptr<Engine>, std::string> read_definition(std::string_view text) {
    json doc = QUOR_TRY(parse(text, {}));
    // The document, many times the size of the engine, is released without
    // allocating: where memory has run out, the library's own destructor
    // would need memory to free it.
    const strict_json::ReleaseOnExit release(doc);
    if (!doc.is_object()) return quor::Err("invalid type: " + kind_of(doc) + ", expected a tokenizer definition object");
    auto e = std::make_unique<Engine>();
    // A missing member reads as null. The static value outlives each call, so member can return a
    // reference instead of copying part of the document.
    static const json absent;
    auto member = [&](const char* key) -> const json& {
        auto it = doc.find(key);
        return it == doc.end() ? absent : *it;
    };
    e->normalizer = QUOR_TRY(make_normalizer(member("normalizer"), "normalizer"));
    // Must follow the normalizer, which from_json uses to work out the text each normalised token
    // is matched by.
    e->added = QUOR_TRY(AddedTokens::from_json(member("added_tokens"), "added_tokens", e->normalizer.get()));
    e->pre_tokenizer = QUOR_TRY(make_pre_tokenizer(member("pre_tokenizer"), "pre_tokenizer"));
    e->model = QUOR_TRY(make_model(member("model"), "model"));
    e->post_processor = QUOR_TRY(make_post_processor(member("post_processor"), "post_processor"));
    return e;
}

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = text::decode_at(s, i);
        // U+FFFD counts as a decoding failure unless the text really holds that character, whose
        // UTF-8 form is these three bytes.
        if (d.cp == 0xfffd && !(d.len == 3 && s.compare(i, 3, "\xef\xbf\xbd") == 0)) return false;
        i += d.len;
    }
    return true;
}

}  // namespace
}  // namespace hf_tokenizer

// Defaulted below Engine's definition, because destroying a std::unique_ptr to it needs the
// complete type.
HfTokenizer::HfTokenizer(HfTokenizer&&) noexcept = default;
HfTokenizer& HfTokenizer::operator=(HfTokenizer&&) noexcept = default;
HfTokenizer::~HfTokenizer() = default;

quor::Result<HfTokenizer, std::string> HfTokenizer::from_bytes(
    std::span<const std::uint8_t> tokenizer_json, std::optional<std::span<const std::uint8_t>> tokenizer_config) {
    using namespace hf_tokenizer;
    ConfigValues config;
    // The configuration is read first, so its error is the one reported when both files are bad.
    // Without it the default limit and pad token stand.
    if (tokenizer_config) {
        auto read = read_config(as_text(*tokenizer_config));
        if (!read) return quor::Err("tokenizer_config.json: " + read.error());
        config = std::move(*read);
    }
    auto engine = read_definition(as_text(tokenizer_json));
    if (!engine) return quor::Err("tokenizer.json: " + engine.error());
    HfTokenizer t;
    t.engine_ = std::move(*engine);
    t.limit_ = config.limit;
    // A pad token known neither to the added tokens nor to the model gives id 0.
    t.pad_id_ = t.engine_->token_to_id(config.pad_token).value_or(0);
    return t;
}

quor::Result<std::vector<std::uint32_t>, std::string> HfTokenizer::encode(std::string_view input) const {
    using namespace hf_tokenizer;
    if (!valid_utf8(input)) return quor::Err(std::string("input text is not valid UTF-8"));
    std::vector<std::uint32_t> ids;
    for (const auto& seg : engine_->added.split(input, /*normalized=*/false)) {
        // The pointer test tells tokenize_plain whether the stretch opens the input; after a
        // leading added token it is false.
        if (seg.id) ids.push_back(*seg.id);
        else QUOR_TRY(engine_->tokenize_plain(seg.text, seg.text.data() == input.data(), ids));
    }
    // Keep room for the special tokens: the text's own last tokens go first.
    std::size_t added = engine_->post_processor ? engine_->post_processor->added() : 0;
    // Checked before the subtraction below, which is unsigned and would wrap to a huge number.
    if (added > limit_)
        return quor::Err("the token limit " + std::to_string(limit_) + " leaves no room for the " +
                         std::to_string(added) + " special tokens");
    // With a limit of 512 and 2 special tokens, the first 510 ids are kept; framing comes after,
    // so the cut cannot remove a special token it adds.
    if (ids.size() > limit_ - added) ids.resize(limit_ - added);
    return engine_->post_processor ? engine_->post_processor->frame(ids) : ids;
}
