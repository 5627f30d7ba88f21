// Captures what quor-core's modules log during one test.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "core/log.h"

namespace quor_core {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        log::install_sink(*log::parse_filter("trace"), sink_);
    }
    ~LogCapture() { log::install_sink(*log::parse_filter("off"), sink_); }
    std::string text() const { return out_.str(); }
    // How many lines contain needle.
    int count(const std::string& needle) const {
        int n = 0;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace quor_core
