// Captures what quor-core's modules log during one test. The text may be
// read while other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "core/log.h"

namespace quor_core {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { log::install_sink(*log::parse_filter("trace"), sink_); }
    ~LogCapture() { log::install_sink(*log::parse_filter("off"), sink_); }
    std::string text() const { return sink_->text(); }
    // How many lines contain needle.
    int count(const std::string& needle) const {
        int n = 0;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

private:
    // The lines so far, taken under the sink's own lock.
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text() {
            std::lock_guard lock(mutex_);
            return out_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            out_.append(formatted.data(), formatted.size());
        }
        void flush_() override {}

    private:
        std::string out_;
    };

    std::shared_ptr<Sink> sink_;
};

}  // namespace quor_core
