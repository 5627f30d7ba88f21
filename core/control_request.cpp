#include "core/control_request.h"

#include <limits>

#include "proto/strict_json.h"

namespace quor_core::control {

using Json = nlohmann::json;

quor::Result<Request, std::string> read_request(std::string_view line) {
    namespace sj = strict_json;
    auto doc = sj::parse(line);
    if (!doc) return quor::Err(std::move(doc).error());
    // Field faults point at the end of the document, where it was judged.
    const std::string where = " at line 1, column " + std::to_string(line.size());
    if (!doc->is_object()) return quor::Err("expected a request object, found " + sj::describe(*doc) + where);
    Request r;
    const Json* id = sj::member(*doc, "id");
    const Json* token = sj::member(*doc, "token");
    const Json* method = sj::member(*doc, "method");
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
    if (Json* p = sj::member(*doc, "params")) r.params = std::move(*p);
    return r;
}

}  // namespace quor_core::control
