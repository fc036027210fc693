#include "web/net/headbudget.hpp"

#include "web/base/machine.hpp"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace web {

std::size_t HeadBudget::machineDefault() {
    return std::max<std::size_t>(machineMemory() / 32, std::size_t(64) << 20);
}

bool HeadBudget::grow(Claim& c, std::size_t bytes) {
    c.grown_ = true;
    std::lock_guard g(lock_);
    if (c.evicted_.load(std::memory_order_relaxed)) return false;
    if (c.bytes_ > 0) claims_.erase({c.bytes_, &c});
    total_ = total_ - c.bytes_ + bytes;
    c.bytes_ = bytes;
    claims_.insert({c.bytes_, &c});
    while (total_ > limit_ && !claims_.empty()) {
        auto largest = std::prev(claims_.end());
        Claim* victim = largest->second;
        claims_.erase(largest);
        total_ -= victim->bytes_;
        victim->bytes_ = 0;
        victim->evicted_.store(true, std::memory_order_release);
        if (victim == &c) return false;
        // Its task waits for the socket: the shutdown wakes it, and it sees
        // why. The descriptor is still open: a claim is released before its
        // connection closes, under this lock.
        ::shutdown(victim->fd_, SHUT_RD);
    }
    return true;
}

void HeadBudget::release(Claim& c) {
    if (!c.grown_) return; // most heads come whole in their first read
    std::lock_guard g(lock_);
    if (c.bytes_ == 0) return;
    claims_.erase({c.bytes_, &c});
    total_ -= c.bytes_;
    c.bytes_ = 0;
}

} // namespace web
