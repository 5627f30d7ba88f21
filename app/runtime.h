// quor-app's asynchronous runtime: a few worker threads running Asio tasks,
// each task on its own strand. The GUI thread only starts tasks here and
// never waits for them. Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace app_rt {

class Runtime {
public:
    explicit Runtime(unsigned threads = 2);
    ~Runtime();  // stops the workers and joins them; unfinished tasks are dropped
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor();

    // Starts task on its own strand; nothing waits for it.
    void spawn(std::function<boost::asio::awaitable<void>()> task);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace app_rt
