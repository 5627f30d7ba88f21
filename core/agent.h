// Agent: quor-core's one shared object. The start-up builds it once; every
// background loop and control connection holds a reference to it until the
// process ends. Members are guarded as noted; operations are thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "core/runtime.h"
#include "proto/result.h"

namespace quor_core {

// Where the device key is kept.
enum class KeyStorage { tpm, software };
const char* key_storage_name(KeyStorage k);  // "Tpm", "Software"

class Agent : public std::enable_shared_from_this<Agent> {
public:
    // Creates the data directory (and its "models" folder, failures there
    // ignored) and builds the object. The error is a text for the person.
    static quor::Result<std::shared_ptr<Agent>, std::string> with_platform(std::filesystem::path data_dir,
                                                                           Config config);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const Config& config() const { return config_; }

    // The kind of storage of the current device key.
    KeyStorage key_storage() const;

    // Starts the background tasks and returns when all of them have ended
    // (in practice never).
    static boost::asio::awaitable<void> run(std::shared_ptr<Agent> self);

    // Wakes the session loop if it is waiting.
    void reconnect_now() { wake_.notify_waiters(); }

private:
    Agent(std::filesystem::path data_dir, Config config);

    std::filesystem::path data_dir_;
    Config config_;
    rt::Notify wake_;
};

}  // namespace quor_core
