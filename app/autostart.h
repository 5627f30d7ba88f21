// Start at sign-in: a per-user XDG autostart entry whose command line is
// quor-app's own program and "--background". Plain file operations; the
// window's commands call these on the GUI thread.
#pragma once

#include <filesystem>
#include <string>

#include "proto/result.h"

namespace autostart {

// <config home>/autostart/<product name>.desktop; the config home is
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path entry_path();

// The entry's text for program (quoted as the Desktop Entry rules ask).
std::string entry_text(const std::filesystem::path& program);

// Writes the entry (atomically) or removes it; then answers is_enabled().
quor::Result<bool, std::string> set(bool enabled, const std::filesystem::path& program);
bool is_enabled();

}  // namespace autostart
