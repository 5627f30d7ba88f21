#include "core/dispatch.h"

#include <tuple>

namespace quor_core::control {

asio::awaitable<MethodResult> dispatch(std::shared_ptr<Agent> agent, std::string method, nlohmann::json params) {
    // No method is served yet; every name gets the answer to an unknown one.
    std::ignore = agent;
    std::ignore = params;
    co_return quor::Err("unknown method " + method);
}

}  // namespace quor_core::control
