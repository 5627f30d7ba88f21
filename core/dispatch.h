// The method table of the control endpoint: the method name and parameters
// of one authorised request in, a JSON result or an error text out.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/control.h"

namespace quor_core::control {

asio::awaitable<MethodResult> dispatch(std::shared_ptr<Agent> agent, std::string method, nlohmann::json params);

}  // namespace quor_core::control
