// Logging for quor-core: a directive filter read from QUOR_LOG ("info" when
// unset or malformed), one process-wide sink, and one spdlog logger per
// module path ("quor_core::config"). Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "core/env.h"
#include "proto/result.h"
#include "proto/sys.h"

namespace quor_core::log {

// The environment variable holding the filter; quor-runner is given the same.
inline constexpr std::string_view filter_variable = "QUOR_LOG";
inline constexpr std::string_view default_filter = "info";

// One directive: a level for every module whose path starts with target
// (target empty: every module). Levels: trace, debug, info, warn, error, off.
struct Directive {
    std::string target;
    spdlog::level::level_enum level = spdlog::level::info;
};

// A list of directives, e.g. "warn,quor_core::control=debug". For a module the
// directive with the longest matching target wins; without one, "off".
struct Filter {
    std::vector<Directive> directives;
    spdlog::level::level_enum level_for(std::string_view module) const;
};

// Parses comma-separated directives; none when any directive is malformed
// or the text holds no directive at all.
std::optional<Filter> parse_filter(std::string_view text);

// The filter of QUOR_LOG when set, UTF-8 and well-formed; "info" otherwise.
Filter filter_from_env(const Env& env);

enum class Output {
    file,            // the log file, never coloured
    stdout_plain,    // standard output without colours
    stdout_colour,   // standard output with ANSI colours
};

// Makes the process-wide sink: appends to path (created if missing) for
// Output::file, else standard output. Fails when the file cannot be opened.
quor::Result<void, quor::IoError> install(const Filter& filter, Output out, const std::string& path = {});

// Installs a given sink (tests capture the log with it).
void install_sink(const Filter& filter, std::shared_ptr<spdlog::sinks::sink> sink);

// The logger of one module, created on first use with the installed filter.
// Before any install it discards everything.
std::shared_ptr<spdlog::logger> get(std::string_view module);

// Writes out what the sink buffers (before the process ends without unwinding).
void flush();

}  // namespace quor_core::log
