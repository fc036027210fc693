// The memory that incomplete request heads hold across all connections,
// bounded for the process. A connection claims the bytes of its head while
// the head is still arriving; when a claim would pass the bound, the largest
// claim gives way: its connection is answered 431 and closed, and everyone
// else goes on.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <utility>

namespace web {

class HeadBudget {
public:
    explicit HeadBudget(std::size_t limit) : limit_(limit) {}

    // The bound for this machine: a thirty-second of its memory (or its
    // control group's), at least 64 MiB.
    static std::size_t machineDefault();

    class Claim {
    public:
        Claim(HeadBudget& budget, int fd) : budget_(budget), fd_(fd) {}
        ~Claim() { budget_.release(*this); }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        // The head now holds bytes in all. False when this claim is the
        // largest and the bound is passed: the head must be refused.
        bool grow(std::size_t bytes) { return budget_.grow(*this, bytes); }
        // Whether another connection's growth made this one give way (its
        // socket was shut for reading then, which wakes it).
        bool evicted() const { return evicted_.load(std::memory_order_acquire); }

    private:
        friend class HeadBudget;
        HeadBudget& budget_;
        int fd_;
        std::size_t bytes_ = 0;             // under the budget's lock
        bool grown_ = false;                // by its own connection only
        std::atomic<bool> evicted_{false};
    };

    std::size_t limit() const { return limit_; }

private:
    bool grow(Claim& c, std::size_t bytes);
    void release(Claim& c);

    const std::size_t limit_;
    mutable std::mutex lock_;
    std::size_t total_ = 0;                            // under lock_
    std::set<std::pair<std::size_t, Claim*>> claims_; // under lock_, by size
};

} // namespace web
