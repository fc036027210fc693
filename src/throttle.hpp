// Failures counted per client address, so that a client guessing a secret
// is slowed down: after `allowed` failures within `window`, each further
// failure of that address waits its turn, one per `interval`, however many
// connections the address uses. Success is never counted or slowed. The
// table is bounded: when it is full, the address that failed least recently
// is forgotten. Only the caller waits, after the call: no lock is held then.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace web {

class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::size_t allowed = 10;                             // failures before the slowing
        Clock::duration window = std::chrono::minutes(1);     // ... within this time
        Clock::duration interval = std::chrono::seconds(1);   // then one failure answered per interval
        Clock::duration announceEvery = std::chrono::minutes(1);
        std::size_t capacity = 4096; // addresses remembered
    };
    FailureThrottle() : FailureThrottle(Options{}) {}
    explicit FailureThrottle(Options options) : o_(options) {}

    struct Verdict {
        Clock::duration delay{}; // how long the caller waits before it answers
        // The address is slowed, and that has not been announced for
        // announceEvery: the caller tells it once (its log).
        bool announce = false;
    };
    // Counts a failure of the address at `now`.
    Verdict failed(std::string_view address, Clock::time_point now = Clock::now());
    std::size_t size() const;

private:
    struct Entry {
        std::string address;
        std::vector<Clock::time_point> recent; // the last `allowed` failures, a ring
        std::size_t oldest = 0;                // its oldest, once full
        Clock::time_point nextTurn{};          // when the next slowed failure may be answered
        Clock::time_point announced{};
        bool everAnnounced = false;
    };

    const Options o_;
    mutable std::mutex lock_;
    std::list<Entry> entries_; // the most recent failure first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> byAddress_; // keys view entries_
};

} // namespace web
