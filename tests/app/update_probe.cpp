// A test tool: one update check of quor-app against URL with this build's
// update keys, its answer or its error as one JSON line on standard output.
//   update_probe URL
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/update_flow.h"
#include "app/updater.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: update_probe URL\n";
        return 2;
    }
    auto answer = update_flow::check_update(argv[1], updater::channel_pubkeys(), "0.2.1");
    const nlohmann::json out = answer ? nlohmann::json{{"answer", *answer}} : nlohmann::json{{"error", answer.error()}};
    std::cout << out.dump() << std::endl;
    return 0;
}
