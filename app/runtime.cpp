/*
 * Worker threads share one io_context, which a work guard keeps running while no task is queued;
 * each spawned coroutine runs on a strand over it.
 */
#include "app/runtime.h"

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace app_rt {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
    // Asking for 0 threads still starts one, or no task would ever run.
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i)
        impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() {
    impl_->work.reset();
    // Without stop(), run() would last until pending tasks ended, and the joins could block.
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

void Runtime::spawn(std::function<asio::awaitable<void>()> task) {
    auto strand = asio::make_strand(impl_->io);
    // Named first: a callable built inside the spawn expression is destroyed
    // twice by g++ 12.
    auto body = [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); };
    // detached also discards an exception that escapes task.
    asio::co_spawn(strand, std::move(body), asio::detached);
}

}  // namespace app_rt
