// The method table of the control endpoint: the method name and parameters
// of one authorised request in, a JSON result or an error text out.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/control.h"

namespace quor_core::control {

// A member repeated directly in params has been left out of it (it counts as
// absent, like a member of the wrong type); settings.set, whose reader
// refuses any repeated key, answers "bad settings: " and params_repeat.
asio::awaitable<MethodResult> dispatch(std::shared_ptr<Agent> agent, std::string method, nlohmann::json params,
                                       std::optional<std::string> params_repeat = std::nullopt);

}  // namespace quor_core::control
