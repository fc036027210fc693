/*
 * Finds, joins and splits runs of numbers in a sorted vector. A binary search gives the first run
 * beginning after a number, so the run before it is the only one that can hold that number.
 * Changes keep the runs apart, and those that may add a run end by cutting the list to its cap.
 */
#include "name_runs.hpp"

#include <algorithm>
#include <iterator>

namespace {

bool beginsAfter(std::uint64_t v, const NameRuns::Run& r) { return v < r.first; }

} // namespace

std::vector<NameRuns::Run>::iterator NameRuns::after(std::uint64_t i) {
    return std::upper_bound(runs_.begin(), runs_.end(), i, beginsAfter);
}

std::vector<NameRuns::Run>::const_iterator NameRuns::after(std::uint64_t i) const {
    return std::upper_bound(runs_.begin(), runs_.end(), i, beginsAfter);
}

std::uint64_t NameRuns::next(std::uint64_t i) const {
    auto it = after(i);
    // One jump is enough, as no two runs touch: with [2,6), 4 gives 6.
    return it != runs_.begin() && i < std::prev(it)->second ? std::prev(it)->second : i;
}

void NameRuns::taken(std::uint64_t i) {
    if (i >= limit_) return;
    auto it = after(i);
    // With [1,3) and [4,6), taking 3 touches both, and they become [1,6).
    const bool left = it != runs_.begin() && std::prev(it)->second >= i;
    if (left && std::prev(it)->second > i) return;
    const bool right = it != runs_.end() && it->first == i + 1;
    if (left && right) {
        std::prev(it)->second = it->second;
        runs_.erase(it);
    } else if (left) {
        std::prev(it)->second = i + 1;
    } else if (right) {
        it->first = i;
    } else {
        runs_.insert(it, {i, i + 1});
    }
    trim();
}

void NameRuns::notTaken(std::uint64_t i) {
    auto it = after(i);
    if (it == runs_.begin() || i >= std::prev(it)->second) return;
    auto& r = *std::prev(it);
    // Kept because r.second may be cut first: freeing 4 in [2,6) leaves [2,4) and [5,6).
    const std::uint64_t end = r.second;
    if (r.first == i) {
        r.first = i + 1;
        if (r.first == end) runs_.erase(std::prev(it));
    } else {
        r.second = i;
        if (i + 1 < end) runs_.insert(it, {i + 1, end});
    }
    trim();
}

void NameRuns::append(std::uint64_t a, std::uint64_t b) {
    if (!runs_.empty() && runs_.back().second == a) {
        runs_.back().second = b;
    } else {
        runs_.emplace_back(a, b);
        trim();
    }
}

// Beyond kMaxRuns the highest runs are forgotten.
void NameRuns::trim() {
    while (runs_.size() > kMaxRuns) {
        // Numbers from the dropped run on count as unknown again.
        limit_ = runs_.back().first;
        runs_.pop_back();
    }
}
