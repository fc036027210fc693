// The memory that file content of all forms in the process holds at once,
// bounded. Each form keeps its own allowance as well; a part that would
// pass the process's bound goes to its form's temporary file early, as one
// beyond its own allowance does, so that only where the bytes wait changes,
// never an answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace web {

class FormMemory {
public:
    explicit FormMemory(std::size_t limit) : limit_(limit) {}
    FormMemory(const FormMemory&) = delete;
    FormMemory& operator=(const FormMemory&) = delete;

    // The process's bound: an eighth of the memory the machine (or the
    // control group the process runs in) has, at least 64 MiB. The rest is
    // left to everything else the server holds, to the page cache that the
    // temporary files and stored copies go through, and to the other
    // programs of a machine that may have no swap; the floor keeps two
    // forms' full allowances in memory on the smallest machines.
    static FormMemory& process();

    // Takes n bytes; false, taking nothing, when that would pass the bound.
    bool take(std::size_t n);
    void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// Bytes taken from a FormMemory, given back when the hold goes.
class FormMemoryHold {
public:
    FormMemoryHold() = default;
    explicit FormMemoryHold(FormMemory& memory) : memory_(&memory) {}
    FormMemoryHold(FormMemoryHold&& o) noexcept
        : memory_(std::exchange(o.memory_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    FormMemoryHold& operator=(FormMemoryHold&& o) noexcept {
        if (this != &o) {
            release(bytes_);
            memory_ = std::exchange(o.memory_, nullptr);
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ~FormMemoryHold() { release(bytes_); }

    bool take(std::size_t n) {
        if (n == 0) return true;
        if (!memory_ || !memory_->take(n)) return false;
        bytes_ += n;
        return true;
    }
    void release(std::size_t n) {
        if (!memory_ || n == 0) return;
        memory_->give(n);
        bytes_ -= n;
    }

private:
    FormMemory* memory_ = nullptr;
    std::size_t bytes_ = 0;
};

} // namespace web
