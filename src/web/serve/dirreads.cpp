#include "web/serve/dirreads.hpp"

#include "web/base/errors.hpp"
#include "web/net/blocking.hpp"
#include "web/net/eventloop.hpp"

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <optional>

namespace web {

struct SharedDirReads::Waiter {
    Task* task = currentTask(); // parked while it waits; nullptr: blocks on ready
    std::condition_variable ready;
    bool reads = false;          // it is to make the next read itself
    std::vector<Waiter*> shared; // then: who shares that read with it
    std::optional<Result> result;
};

SharedDirReads::Result SharedDirReads::read() {
    Waiter me;
    {
        std::unique_lock g(lock_);
        if (reading_) {
            waiting_.push_back(&me);
            wait(me, g);
            if (me.result) return std::move(*me.result);
        }
        reading_ = true;
    }
    // What those who share this read get should it end without a listing
    // (an exception from the pool thread).
    Result result = std::unexpected(Failure{fsError("readdirent", path_, ENOMEM), {}});
    {
        struct HandOver {
            SharedDirReads& reads;
            Waiter& me;
            const Result& result;
            ~HandOver() { reads.handOver(me, result); }
        } handOver{*this, me, result};
        const std::function<void()> readNow = [&] {
            auto dir = DirListing::read(path_);
            if (dir)
                result = std::make_shared<const DirListing>(std::move(*dir));
            else
                result = std::unexpected(Failure{std::move(dir.error()), {}});
        };
        if (auto ran = runBlocking(readNow); !ran) result = std::unexpected(Failure{{}, ran.error()});
    }
    return result;
}

void SharedDirReads::wait(Waiter& me, std::unique_lock<std::mutex>& held) {
    if (!me.task) {
        me.ready.wait(held, [&] { return me.reads || me.result; });
        return;
    }
    // Whoever gives the task its turn wakes it, which comes to the task only
    // once it has parked.
    held.unlock();
    park();
    held.lock();
}

// The read is over: those who shared it get its result, and those who asked
// meanwhile get the next read, made by the first of them.
void SharedDirReads::handOver(Waiter& reader, const Result& result) {
    std::lock_guard g(lock_);
    const auto give = [](Waiter* w) {
        if (w->task)
            wake(w->task);
        else
            w->ready.notify_one();
    };
    for (Waiter* w : reader.shared) {
        w->result = result;
        give(w);
    }
    if (waiting_.empty()) {
        reading_ = false;
        return;
    }
    Waiter* next = waiting_.front();
    next->shared.assign(waiting_.begin() + 1, waiting_.end());
    next->reads = true;
    waiting_.clear();
    give(next);
}

} // namespace web
