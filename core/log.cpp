/*
 * Keeps a filter, a sink and a cache of loggers in one registry behind a mutex. parse_filter turns
 * text into directives, install picks or opens a sink, and install_sink swaps it in with the
 * filter and empties the cache. get then builds a logger on first request from whatever filter and
 * sink are current, and hands out the same one afterwards. A logger fetched before an install
 * keeps its old sink and level, so install has to come before callers fetch loggers they hold on
 * to.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <tuple>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

namespace quor_core::log {
namespace {

// Timestamp in UTC, level, module path, message.
constexpr const char* line_pattern = "%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v";

// mu guards the other three members. The starting null sink lets get and flush work before an
// install without a null check.
struct Registry {
    std::mutex mu;
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// A function-local static is built on first use, thread-safely, so logging from another static's
// constructor works too.
Registry& registry() {
    static Registry r;
    return r;
}

// Only ASCII letters are folded, so "WARN" is warn. "warning" is no level, and parse_filter then
// takes it as a module name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

// Empty is refused, which makes "=debug" malformed; a directive for every module is written as a
// bare level.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Appends formatted lines to a descriptor we opened ourselves, so that it is
// close-on-exec like every other descriptor of the process (child processes
// must not inherit the log).
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FdSink(quor::UniqueFd fd) : fd_(std::move(fd)) {}

protected:
    // base_sink calls this with its own mutex held, so lines from several threads do not mix.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        const auto* p = reinterpret_cast<const std::uint8_t*>(formatted.data());
        // A failed log write has nowhere to be reported.
        std::ignore = quor::write_all(fd_.get(), {p, formatted.size()}, "core.log");
    }
    // Nothing to do: each line goes to the descriptor as soon as it is formatted.
    void flush_() override {}

private:
    quor::UniqueFd fd_;
};

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view module) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        // A plain text prefix, not a path component: "quor_core::con" matches both
        // quor_core::config and quor_core::control.
        if (!module.starts_with(d.target)) continue;
        // With >= the later of two equally long targets wins, so "info,debug" gives debug.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : spdlog::level::off;
}

std::optional<Filter> parse_filter(std::string_view text) {
    Filter f;
    while (true) {
        const auto comma = text.find(',');
        const auto part = trim(text.substr(0, comma));
        // Empty pieces are skipped, so "info," is accepted, while "," alone ends with no directive
        // and fails below.
        if (!part.empty()) {
            const auto eq = part.find('=');
            Directive d;
            if (eq == std::string_view::npos) {
                // A bare word is a level for everything, or a module at trace.
                if (auto l = parse_level(part)) {
                    d.level = *l;
                } else if (valid_target(part)) {
                    d.target = std::string(part);
                    d.level = spdlog::level::trace;
                } else {
                    return std::nullopt;
                }
            } else {
                const auto target = trim(part.substr(0, eq));
                const auto level = parse_level(trim(part.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                d.target = std::string(target);
                d.level = *level;
            }
            f.directives.push_back(std::move(d));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (f.directives.empty()) return std::nullopt;
    return f;
}

Filter filter_from_env(const Env& env) {
    if (auto v = env.utf8(filter_variable)) {
        if (auto f = parse_filter(*v)) return *f;
    }
    // Dereferenced unchecked: default_filter must stay a text that parse_filter accepts.
    return *parse_filter(default_filter);
}

void install_sink(const Filter& filter, std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Set before the sink is published, so no logger from get can write through it with another
    // pattern.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(line_pattern, spdlog::pattern_time_type::utc));
    r.filter = filter;
    r.sink = std::move(sink);
    // Without this, get would go on returning loggers bound to the previous sink and levels.
    r.loggers.clear();
}

quor::Result<void, quor::IoError> install(const Filter& filter, Output out, const std::string& path) {
    if (out != Output::file) {
        auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
            out == Output::stdout_colour ? spdlog::color_mode::always : spdlog::color_mode::never);
        install_sink(filter, std::move(sink));
        return {};
    }
    // Append mode keeps earlier runs' lines. On failure the previous sink and filter stay in
    // place.
    auto fd = quor::open_fd(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!fd) return quor::Err(std::move(fd).error());
    install_sink(filter, std::make_shared<FdSink>(std::move(*fd)));
    return {};
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // The map's std::less<> allows a lookup by string_view without building a string.
    if (auto it = r.loggers.find(module); it != r.loggers.end()) return it->second;
    auto lg = std::make_shared<spdlog::logger>(std::string(module), r.sink);
    lg->set_level(r.filter.level_for(module));
    // Flushes after every message that passes the level, so lines do not linger in a buffer.
    lg->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(module), lg);
    return lg;
}

void flush() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.sink->flush();
}

}  // namespace quor_core::log
