#include "web/net/blocking.hpp"

#include "web/base/errors.hpp"
#include "web/base/logger.hpp"
#include "web/codec/address.hpp"
#include "web/net/eventloop.hpp"
#include "web/net/workpool.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <sched.h>
#include <thread>
#include <vector>

namespace web {

namespace {

struct Job {
    const std::function<void()>* fn;
    Task* task;
    std::exception_ptr* thrown; // what fn threw, for the task to throw on
    // Jobs of one call that have not ended, and the caller's own hold: the
    // last to end wakes the task. None: the job is alone.
    std::atomic<std::size_t>* left = nullptr;
};

void runJob(void* arg) {
    const Job& job = *static_cast<const Job*>(arg);
    try {
        (*job.fn)();
    } catch (...) {
        *job.thrown = std::current_exception();
    }
    Task* task = job.task; // job may end with the task's wait
    if (!job.left || job.left->fetch_sub(1) == 1) wake(task);
}

WorkPool& pool() {
    static WorkPool* p = new WorkPool(poolBound()); // never destroyed: its threads outlive main's return
    return *p;
}

// Queues the job in the queue of its task's connection, among its client's.
std::error_code submit(Job& job) {
    std::uint64_t& served = taskPoolPieces(job.task);
    auto ec = pool().submit(hostOf(taskRemote(job.task)), job.task, served, {&runJob, &job});
    if (!ec) ++served;
    return ec;
}

} // namespace

std::size_t poolBound() {
    std::size_t cpus = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) cpus = std::size_t(CPU_COUNT(&set));
    return std::max<std::size_t>(8 * cpus, 64);
}

std::expected<void, std::error_code> runBlocking(const std::function<void()>& fn) {
    Task* task = currentTask();
    if (!task) {
        fn();
        return {};
    }
    std::exception_ptr thrown;
    Job job{&fn, task, &thrown};
    if (auto ec = submit(job)) return std::unexpected(ec);
    park();
    // A library's exception ends the connection where it would have on the
    // task's own thread.
    if (thrown) std::rethrow_exception(thrown);
    return {};
}

std::expected<void, std::error_code> runBlockingEach(std::size_t count, std::size_t threads,
                                                     const std::function<void(std::size_t)>& fn) {
    std::atomic<std::size_t> next{0};
    const std::function<void()> worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) fn(i);
    };
    Task* task = currentTask();
    if (!task || count == 0) {
        worker();
        return {};
    }
    threads = std::clamp<std::size_t>(threads, 1, count);
    std::vector<std::exception_ptr> thrown(threads);
    std::vector<Job> jobs(threads);
    std::atomic<std::size_t> left{1};
    std::size_t started = 0;
    std::error_code failed;
    for (; started < threads; ++started) {
        left.fetch_add(1);
        jobs[started] = Job{&worker, task, &thrown[started], &left};
        failed = submit(jobs[started]);
        if (failed) {
            left.fetch_sub(1);
            break;
        }
    }
    if (started == 0) return std::unexpected(failed);
    // The jobs that started take every index between them.
    if (left.fetch_sub(1) != 1) park();
    for (auto& e : thrown)
        if (e) std::rethrow_exception(e);
    return {};
}

bool runInBackground(std::function<void()> fn) {
    auto* owned = new std::function<void()>(std::move(fn));
    const auto run = [](void* arg) {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        try {
            (*f)();
        } catch (...) {
            // Background work reports its own failures; nothing waits for it.
        }
    };
    if (pool().submit("background", owned, 0, {run, owned})) {
        delete owned;
        return false;
    }
    return true;
}

} // namespace web
