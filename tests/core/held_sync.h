// Holds every save of state.json in the folder sync that follows its rename,
// as a disk that stops would, until release(); the real sync comes back at
// the end of the scope. One at a time per test process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/state.h"

namespace quor_core {

class HeldSync {
public:
    HeldSync() {
        std::lock_guard lock(gate().mu);
        gate().real = state::sync_folder;
        gate().open = false;
        gate().entered = 0;
        state::sync_folder = &held;
    }
    ~HeldSync() {
        release();
        state::sync_folder = gate().real;
    }
    HeldSync(const HeldSync&) = delete;
    HeldSync& operator=(const HeldSync&) = delete;

    // Whether n saves have reached the sync within a generous limit.
    bool wait_entered(int n) {
        std::unique_lock lock(gate().mu);
        return gate().changed.wait_for(lock, std::chrono::seconds(30), [n] { return gate().entered >= n; });
    }
    int entered() {
        std::lock_guard lock(gate().mu);
        return gate().entered;
    }
    // Lets every held and later save through.
    void release() {
        {
            std::lock_guard lock(gate().mu);
            gate().open = true;
        }
        gate().changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mu;
        std::condition_variable changed;
        state::SyncFolder real = nullptr;
        bool open = true;
        int entered = 0;
    };
    static Gate& gate() {
        static Gate g;
        return g;
    }
    static quor::Result<void, quor::IoError> held(const std::filesystem::path& dir) {
        state::SyncFolder real = nullptr;
        {
            std::unique_lock lock(gate().mu);
            ++gate().entered;
            gate().changed.notify_all();
            gate().changed.wait(lock, [] { return gate().open; });
            real = gate().real;
        }
        return real(dir);
    }
};

}  // namespace quor_core
