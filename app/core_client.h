// quor-app's client of quor-core's control socket: one request per
// connection with the token read afresh, replies turned into a result or one
// text for the person, and ensure_running, which starts quor-core from
// quor-app's own folder when it does not answer. Every function may run on
// any thread; calls run concurrently, agent starts one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "proto/result.h"

namespace core_client {

using CallResult = quor::Result<nlohmann::json, std::string>;

// A variable of the environment when it is set and valid UTF-8 (empty counts).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env(std::string_view name);

// QUOR_DATA_DIR; else $XDG_DATA_HOME (absolute) or ~/.local/share, joined with
// the application identifier; else the temporary directory joined with it.
std::filesystem::path data_dir(const EnvLookup& env = process_env);

// "brelo-core-" + the first 6 bytes of SHA-256(user name) in hex + ".sock";
// the user name is USERNAME, else USER, else "user".
std::string socket_name(const EnvLookup& env = process_env);

// The request line: {"id","method","params","token"} compactly, then LF.
std::string request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                         std::string_view token);

// Sends one request on a fresh connection. Failure carries one text for the
// person (catalogue texts in the current language, the agent's own error,
// or the system's or JSON reader's text). No request id is taken when the
// token cannot be read.
boost::asio::awaitable<CallResult> call(std::string method, nlohmann::json params);

// Writes line on an open stream, reads the first reply line and interprets it.
boost::asio::awaitable<CallResult> roundtrip(boost::asio::local::stream_protocol::socket& stream, std::string line);

struct StartOptions {
    std::chrono::milliseconds probe_interval{200};
    int probes = 50;
    // Each probe's time limit, the window's limit on a status request. A probe
    // that the agent accepts and leaves unanswered ends the start: an agent is
    // there, so a second one cannot help.
    std::chrono::milliseconds probe_limit{10000};
    // quor-app's own executable; /proc/self/exe when empty (tests point it elsewhere).
    std::function<quor::Result<std::filesystem::path, std::string>()> own_exe;
};

// Probes the agent with "status"; when it does not answer, starts
// <own folder>/quor-core (detached, own session, default signals, standard
// streams on /dev/null) and probes again until it answers. A probe left
// unanswered for probe_limit fails the start at once with the catalogue's
// "did not answer in time" text. Overlapping callers wait for each other, so
// only the first starts quor-core.
boost::asio::awaitable<quor::Result<void, std::string>> ensure_running(StartOptions options = {});

// The next request id (tests), and its reset to 0.
std::uint64_t next_id_peek();
void reset_next_id();

}  // namespace core_client
