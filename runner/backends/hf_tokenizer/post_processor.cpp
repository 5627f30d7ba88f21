/*
 * Turns a JSON description into an object that puts fixed ids around an encoded sequence.
 * make_post_processor picks a builder by type; the builders check every id up front, so framing
 * itself has no failure path. Most types reduce to a Frame, a list of ids before and one after,
 * while Sequence nests further post-processors built through the same entry point. In both, frame
 * returns exactly added() more ids than it was given, whatever the ids are.
 */
#include "runner/backends/hf_tokenizer/post_processor.h"

#include <limits>
#include <map>

#include "runner/backends/hf_tokenizer/fields.h"

namespace hf_tokenizer {
namespace {

using Made = quor::Result<std::unique_ptr<PostProcessor>, std::string>;
using Ids = std::vector<std::uint32_t>;

// Negative numbers and fractions are not unsigned in the JSON library and are refused. The value
// is compared as 64 bits before narrowing, so 4294967296 is an error rather than id 0.
quor::Result<std::uint32_t, std::string> id_of(const json& j, const std::string& where) {
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return quor::Err(where + ": expected an id from 0 to 4294967295");
    return static_cast<std::uint32_t>(j.get<std::uint64_t>());
}

// A single-sequence frame: ids before the sequence and ids after it.
class Frame final : public PostProcessor {
public:
    // With before = [101] and after = [102], the ids [7, 8] become [101, 7, 8, 102] and added() is
    // 2. Both lists empty means the ids pass through unchanged.
    Ids before, after;
    std::size_t added() const override { return before.size() + after.size(); }
    Ids frame(const Ids& ids) const override {
        Ids out = before;
        out.insert(out.end(), ids.begin(), ids.end());
        out.insert(out.end(), after.begin(), after.end());
        return out;
    }
};

class Sequence final : public PostProcessor {
public:
    std::vector<std::unique_ptr<PostProcessor>> parts;
    std::size_t added() const override {
        std::size_t n = 0;
        for (const auto& p : parts) n += p->added();
        return n;
    }
    Ids frame(const Ids& ids) const override {
        Ids out = ids;
        // Each part frames the result of the one before, so the first part ends up innermost.
        // Parts adding 1…2 and then 3…4 turn [9] into [3, 1, 9, 2, 4]; reordering them changes the
        // output.
        for (const auto& p : parts) out = p->frame(out);
        return out;
    }
};

// ["[CLS]", 101]: a token and its id.
quor::Result<std::uint32_t, std::string> pair_id(const json& j, const std::string& where, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string())
        return quor::Err(field_error(where, key, "[token, id]"));
    return id_of((*it)[1], where + "." + key);
}

// [CLS] sequence [SEP], with the two tokens given as [token, id].
Made make_cls_sep(const json& j, const std::string& where) {
    auto f = std::make_unique<Frame>();
    f->before.push_back(QUOR_TRY(pair_id(j, where, "cls")));
    f->after.push_back(QUOR_TRY(pair_id(j, where, "sep")));
    return Made(std::move(f));
}

// An empty Frame stands for a type that adds no ids.
Made make_none(const json&, const std::string&) { return Made(std::make_unique<Frame>()); }

// The "single" template: special-token items around one "A" sequence item.
Made make_template(const json& j, const std::string& where) {
    auto single = j.find("single");
    auto specials = j.find("special_tokens");
    if (single == j.end() || !single->is_array()) return quor::Err(field_error(where, "single", "an array"));
    if (specials == j.end() || !specials->is_object()) return quor::Err(field_error(where, "special_tokens", "an object"));
    auto f = std::make_unique<Frame>();
    bool seen_sequence = false;
    for (std::size_t i = 0; i < single->size(); ++i) {
        const auto& item = (*single)[i];
        const std::string at = where + ".single[" + std::to_string(i) + "]";
        if (item.is_object() && item.contains("Sequence")) {
            if (seen_sequence) return quor::Err(at + ": a second sequence in a single-sequence template");
            // From here on, ids go to the after list; the sequence item itself contributes none.
            seen_sequence = true;
            continue;
        }
        auto special = item.is_object() ? item.find("SpecialToken") : item.end();
        if (!item.is_object() || special == item.end() || !special->is_object())
            return quor::Err(at + ": expected {\"SpecialToken\": …} or {\"Sequence\": …}");
        auto name = QUOR_TRY(required_text(*special, at + ".SpecialToken", "id"));
        auto def = specials->find(name);
        if (def == specials->end()) return quor::Err(at + ": special token \"" + name + "\" is not defined");
        // On a JSON value that is not an object, find returns end(), so a definition of the wrong
        // kind ends in this error too.
        auto ids = def->find("ids");
        if (ids == def->end() || !ids->is_array())
            return quor::Err(where + ".special_tokens." + name + ".ids: expected an array");
        // One special token may stand for several ids; they keep their listed order on whichever
        // side of the sequence the token appears.
        for (const auto& id : *ids)
            (seen_sequence ? f->after : f->before).push_back(QUOR_TRY(id_of(id, where + ".special_tokens." + name)));
    }
    // Without a sequence item, all ids would sit in the before list although the template gave the
    // text no position.
    if (!seen_sequence) return quor::Err(where + ".single: no sequence item");
    return Made(std::move(f));
}

Made make_sequence(const json& j, const std::string& where) {
    auto seq = std::make_unique<Sequence>();
    // Elements are built by make_post_processor itself, so a Sequence may contain another
    // Sequence.
    seq->parts = QUOR_TRY(build_list<PostProcessor>(j, where, "processors", make_post_processor));
    return Made(std::move(seq));
}

}  // namespace

quor::Result<std::unique_ptr<PostProcessor>, std::string> make_post_processor(const json& j, const std::string& where) {
    static const std::map<std::string, Builder<PostProcessor>, std::less<>> builders = {
        {"TemplateProcessing", make_template}, {"BertProcessing", make_cls_sep}, {"RobertaProcessing", make_cls_sep},
        {"ByteLevel", make_none},              {"Sequence", make_sequence},
    };
    return build_component(builders, j, where, "post-processor");
}

}  // namespace hf_tokenizer
