#include "core/uninstall.h"

#include <tuple>

#include "core/config.h"
#include "core/state.h"

namespace quor_core {

std::string uninstall_self_revoke(const Env& env) {
    const auto data_dir = config::default_data_dir(env);
    const Config config = Config::load(data_dir, env);
    std::ignore = config;  // the account server URL and client id, for the removal request
    const State state = State::load(data_dir);
    if (!state.device_id) return "this computer was not registered; nothing to remove from the account";
    // Removing a registered device needs the device key and the account
    // server client, which this build does not carry yet.
    return "could not remove this device from the account (the account server client is not available); "
           "remove it on the website";
}

}  // namespace quor_core
