#include "core/uninstall.h"

#include "core/config.h"
#include "core/strict_json.h"
#include "proto/sys.h"

namespace quor_core {

namespace {
constexpr std::size_t max_state_bytes = 16 << 20;

// The registered device id of the state file, if any.
std::optional<std::string> stored_device_id(const std::filesystem::path& data_dir) {
    auto bytes = quor::read_file(data_dir / "state.json", max_state_bytes);
    if (!bytes) return std::nullopt;
    auto doc = strict_json::parse({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
    if (!doc) return std::nullopt;
    const auto* id = strict_json::member(*doc, "device_id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}
}  // namespace

std::string uninstall_self_revoke(const Env& env) {
    const auto data_dir = config::default_data_dir(env);
    const Config config = Config::load(data_dir, env);
    std::ignore = config;
    if (!stored_device_id(data_dir)) return "this computer was not registered; nothing to remove from the account";
    // Removing a registered device needs the device key and the account
    // server client, which this build does not carry yet.
    return "could not remove this device from the account (the account server client is not available); "
           "remove it on the website";
}

}  // namespace quor_core
