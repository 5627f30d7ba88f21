#include "core/agent.h"

#include <system_error>

#include "core/log.h"

namespace quor_core {

namespace fs = std::filesystem;

const char* key_storage_name(KeyStorage k) { return k == KeyStorage::tpm ? "Tpm" : "Software"; }

Agent::Agent(fs::path data_dir, Config config) : data_dir_(std::move(data_dir)), config_(std::move(config)) {}

quor::Result<std::shared_ptr<Agent>, std::string> Agent::with_platform(fs::path data_dir, Config config) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return quor::Err(data_dir.string() + ": " + ec.message());
    // Without it the model cache stays empty; not a reason to stop.
    fs::create_directories(data_dir / "models", ec);
    return std::shared_ptr<Agent>(new Agent(std::move(data_dir), std::move(config)));
}

// This build keeps the device key in software only.
KeyStorage Agent::key_storage() const { return KeyStorage::software; }

boost::asio::awaitable<void> Agent::run(std::shared_ptr<Agent> self) {
    // The governor, session and hardware-report loops join here as they are
    // built; none of them ends on its own, so neither does this.
    rt::Notify never;
    co_await never.wait();
    std::ignore = self;
}

}  // namespace quor_core
