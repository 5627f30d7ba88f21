// Runs one coroutine to its end from a plain thread, on a small runtime of
// its own (two workers and two blocking threads), and returns its value: for
// tests that call the agent's or the model cache's coroutines the way a
// control connection or a session would, one call at a time.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime.h"

namespace quor_core {

template <typename T>
T await_now(boost::asio::awaitable<T> op) {
    rt::Runtime runtime(2, 2);
    if constexpr (std::is_void_v<T>) {
        auto main = [](boost::asio::awaitable<void> o) -> boost::asio::awaitable<int> {
            co_await std::move(o);
            co_return 0;
        };
        EXPECT_EQ(runtime.run(main(std::move(op))), std::optional<int>(0));
    } else {
        std::optional<T> out;
        auto main = [](boost::asio::awaitable<T> o, std::optional<T>* into) -> boost::asio::awaitable<int> {
            into->emplace(co_await std::move(o));
            co_return 0;
        };
        EXPECT_EQ(runtime.run(main(std::move(op), &out)), std::optional<int>(0));
        if (!out) std::abort();  // it ended by an exception: reported above
        return std::move(*out);
    }
}

}  // namespace quor_core
