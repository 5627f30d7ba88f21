// Device registration after a sign-in.
#include "core/agent.h"

namespace quor_core {

boost::asio::awaitable<void> Agent::continue_enrollment(std::shared_ptr<Agent> self, std::optional<std::string> replace) {
    std::ignore = self;
    std::ignore = replace;
    co_return;
}

}  // namespace quor_core
