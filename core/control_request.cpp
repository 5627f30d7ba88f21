/*
 * Turns one request line into a Request in steps that stop at the first fault. The strict reader
 * notes repeated keys, a repeat in the request object itself refuses the line, and the members are
 * then checked first for presence and next for type. Only after that is params moved out and
 * stripped of its directly repeated members. No state is kept between calls.
 */
#include "core/control_request.h"

#include <limits>

#include "proto/strict_json.h"

namespace quor_core::control {

using Json = nlohmann::json;

namespace {

std::string repeat_text(const strict_json::Repeat& r) {
    return "duplicate key \"" + r.key + "\" at " + r.position();
}

// Leaves out of params every member repeated directly in it: which of its
// values was meant cannot be told.
void drop_repeated_members(Json& params, const std::vector<strict_json::Repeat>& repeats) {
    if (!params.is_object()) return;
    for (const auto& r : repeats) {
        // Depth 1 is the request object and depth 2 is params itself: params {"a":1,"a":2,"b":3}
        // becomes {"b":3}, while a repeat one object deeper leaves its member in place.
        if (r.under == "params" && r.depth == 2) params.erase(r.key);
    }
}

}  // namespace

quor::Result<Request, std::string> read_request(std::string_view line) {
    namespace sj = strict_json;
    auto noted = sj::parse_noting_repeats(line);
    if (!noted) return quor::Err(noted.error().text);
    std::optional<std::string> params_repeat;
    for (const auto& r : noted->repeats) {
        if (r.depth == 1) return quor::Err(repeat_text(r));  // a member of the request itself
        if (*r.under == "params" && !params_repeat) params_repeat = repeat_text(r);
    }
    Json& doc = noted->value;
    // Field faults point at the end of the document, where it was judged.
    const std::string where = " at line 1, column " + std::to_string(line.size());
    if (!doc.is_object()) return quor::Err("expected a request object, found " + sj::describe(doc) + where);
    Request r;
    const Json* id = sj::member(doc, "id");
    const Json* token = sj::member(doc, "token");
    const Json* method = sj::member(doc, "method");
    if (!id) return quor::Err("missing field `id`" + where);
    if (!token) return quor::Err("missing field `token`" + where);
    if (!method) return quor::Err("missing field `method`" + where);
    auto idv = sj::read_unsigned(*id, "id", std::numeric_limits<std::uint64_t>::max());
    if (!idv) return quor::Err(std::move(idv).error() + where);
    auto tokv = sj::read_string(*token, "token");
    if (!tokv) return quor::Err(std::move(tokv).error() + where);
    auto methv = sj::read_string(*method, "method");
    if (!methv) return quor::Err(std::move(methv).error() + where);
    r.id = *idv;
    r.token = std::move(*tokv);
    r.method = std::move(*methv);
    // Without params in the request, r.params stays JSON null.
    if (Json* p = sj::member(doc, "params")) r.params = std::move(*p);
    drop_repeated_members(r.params, noted->repeats);
    r.params_repeat = std::move(params_repeat);
    return r;
}

}  // namespace quor_core::control
