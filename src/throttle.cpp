/*
 * Works out how long a failing address must wait. A list holds the addresses by latest failure and
 * a map finds their entries; one mutex guards both. Each failure brings its entry to the front,
 * checks its ring of times, then books a turn.
 */
#include "throttle.hpp"

#include <algorithm>

namespace web {

FailureThrottle::Verdict FailureThrottle::failed(std::string_view address, Clock::time_point now) {
    std::lock_guard g(lock_);
    auto found = byAddress_.find(address);
    if (found != byAddress_.end()) {
        entries_.splice(entries_.begin(), entries_, found->second);
    } else {
        if (entries_.size() >= std::max<std::size_t>(o_.capacity, 1)) {
            // The map's key views the entry's string, so it goes before the entry.
            byAddress_.erase(entries_.back().address);
            entries_.pop_back();
        }
        entries_.push_front(Entry{std::string(address), {}, 0, now, {}, false});
        entries_.front().recent.reserve(o_.allowed);
        byAddress_.emplace(entries_.front().address, entries_.begin());
    }
    Entry& e = entries_.front();
    // Slowed when the last `allowed` failures all came within the window.
    const bool full = e.recent.size() >= o_.allowed;
    // Read before the slot is overwritten; with allowed 0 the ring is empty and must not be
    // indexed.
    const bool slowed = full && (o_.allowed == 0 || e.recent[e.oldest] > now - o_.window);
    if (o_.allowed > 0) {
        if (!full) {
            e.recent.push_back(now);
        } else {
            e.recent[e.oldest] = now;
            e.oldest = (e.oldest + 1) % o_.allowed;
        }
    }
    // By default, ten failures at one instant pass at once, the eleventh waits 1 s and the twelfth
    // 2 s.
    const Clock::time_point turn = slowed ? std::max(e.nextTurn, now) : now;
    e.nextTurn = turn + o_.interval;
    Verdict v;
    v.delay = turn - now;
    if (slowed && (!e.everAnnounced || now - e.announced >= o_.announceEvery)) {
        v.announce = true;
        e.announced = now;
        e.everAnnounced = true;
    }
    return v;
}

std::size_t FailureThrottle::size() const {
    std::lock_guard g(lock_);
    return entries_.size();
}

} // namespace web
