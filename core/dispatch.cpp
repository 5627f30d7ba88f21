#include "core/dispatch.h"

#include <tuple>

#include "core/agent.h"

namespace quor_core::control {

asio::awaitable<MethodResult> dispatch(std::shared_ptr<Agent> agent, std::string method, nlohmann::json params) {
    std::ignore = params;
    if (method == "status") co_return agent->snapshot();
    co_return quor::Err("unknown method " + method);
}

}  // namespace quor_core::control
