// The deadlines of an event loop's waiting tasks: a binary heap, earliest
// first, in which every entry knows its own place (T::timerSlot), so that a
// wait that ends early leaves the heap without a search, and no wait
// allocates once the heap has grown to the number of waiting tasks.
#pragma once

#include <cstddef>
#include <vector>

namespace web {

inline constexpr std::size_t kNoTimerSlot = std::size_t(-1);

// T has a `deadline` (ordered with <) and a `timerSlot` (kNoTimerSlot while
// it is not in the heap).
template <class T>
class TimerHeap {
public:
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    T* first() const { return heap_.front(); }
    void add(T* t) {
        heap_.push_back(t);
        up(heap_.size() - 1);
    }
    void remove(T* t) {
        const std::size_t i = t->timerSlot;
        t->timerSlot = kNoTimerSlot;
        T* last = heap_.back();
        heap_.pop_back();
        if (last == t) return;
        // The last entry fills the hole, then moves to where it belongs.
        place(last, i);
        up(i);
        down(last->timerSlot);
    }

private:
    void place(T* t, std::size_t i) {
        heap_[i] = t;
        t->timerSlot = i;
    }
    void up(std::size_t i) {
        T* t = heap_[i];
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(t->deadline < heap_[parent]->deadline)) break;
            place(heap_[parent], i);
            i = parent;
        }
        place(t, i);
    }
    void down(std::size_t i) {
        T* t = heap_[i];
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= heap_.size()) break;
            if (child + 1 < heap_.size() && heap_[child + 1]->deadline < heap_[child]->deadline) ++child;
            if (!(heap_[child]->deadline < t->deadline)) break;
            place(heap_[child], i);
            i = child;
        }
        place(t, i);
    }

    std::vector<T*> heap_;
};

} // namespace web
