// quor-app's update check and install: the feed fetched over HTTPS only, the
// policy applied, the package downloaded with a size cap, verified with one
// update key, and installed whole (app/program_switch.h: every program new, or
// every one old, also after a crash). Blocking calls;
// the window's commands run them on a thread of their own. Safe to call from
// several threads; installs are serialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/program_switch.h"
#include "app/updater.h"
#include "proto/result.h"

namespace update_flow {

// An updater bound to the feed address and one key.
struct Updater {
    std::string endpoint;
    std::string key;
};

// Fails with "error.update.endpoint" when the address does not parse as a
// URL, and with the updater's own text when it is not HTTPS.
quor::Result<Updater, std::string> make_updater(std::string_view endpoint, std::string key);

// Fetches and reads the feed. None when it offers nothing newer than current.
quor::Result<std::optional<updater::OfferedUpdate>, std::string> check(const Updater& u, std::string_view current);

// Reads a feed document (the part of check after the download).
quor::Result<std::optional<updater::OfferedUpdate>, std::string> read_feed(std::string_view body, std::string_view current);

// The files a package may carry, and their installation from a tar archive
// into folder: every entry a regular file named in the allow-list, each at
// most once; nothing is written unless the whole archive passes, and no old
// program is replaced unless every new one was written. When a program
// cannot be put in place, every old one is put back before the error is
// answered. The entry "quor-app" replaces app_file, the running program's
// own file name (the installation package installs quor-app under another
// name).
inline constexpr std::string_view installable[] = {"quor-app", "quor-core", "quor-runner"};
quor::Result<void, std::string> install_archive(std::string_view archive, const std::filesystem::path& folder,
                                                std::string_view app_file = "quor-app",
                                                const program_switch::Files& files = program_switch::system_files());

// Settles an installation into folder that a crash cut short (every old
// program back, or the new set kept when it was whole); quor-app calls it at
// start, before the agent starts from that folder. What it found damaged is
// answered as a failure once it is settled (program_switch::recover).
quor::Result<void, std::string> recover(const std::filesystem::path& folder, std::string_view app_file,
                                        const program_switch::Files& files = program_switch::system_files());

// Downloads, verifies with the updater's key and installs beside quor-app.
quor::Result<void, std::string> install(const Updater& u, const updater::OfferedUpdate& update,
                                        const std::filesystem::path& folder, std::string_view app_file = "quor-app");

// The window's two commands. check_update answers the JSON text of its
// answer; install_update restarts quor-app through restart on success and
// otherwise answers the text.
quor::Result<nlohmann::json, std::string> check_update(std::string_view endpoint, const std::vector<std::string>& keys,
                                                       std::string_view current);
std::string install_update(std::string_view endpoint, const std::vector<std::string>& keys, std::string_view current,
                           const std::filesystem::path& folder, const std::function<void()>& restart,
                           std::string_view app_file = "quor-app");

}  // namespace update_flow
