#include "http/io/blocking.hpp"

#include "http/io/eventloop.hpp"
#include "http/io/logger.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace web {

namespace {

constexpr std::size_t kThreadStack = 1024 * 1024;
// The pool's threads run at this niceness, the loops at the process's own.
constexpr int kPoolNice = 10;
// An idle thread waits this long for more work before it ends.
constexpr auto kIdleWait = std::chrono::seconds(30);

struct Job {
    const std::function<void()>* fn;
    Task* task;
    std::exception_ptr* thrown; // what fn threw, for the task to throw on
    // Jobs of one call that have not ended, and the caller's own hold: the
    // last to end wakes the task. None: the job is alone.
    std::atomic<std::size_t>* left = nullptr;
};

void runJob(const Job& job) {
    try {
        (*job.fn)();
    } catch (...) {
        *job.thrown = std::current_exception();
    }
    if (!job.left || job.left->fetch_sub(1) == 1) wake(job.task);
}

class Pool {
public:
    explicit Pool(std::size_t bound) : bound_(bound) {}

    // Queues the job for an idle thread, starts a thread when none is idle
    // and the bound allows, and leaves it queued for the next free one
    // otherwise. Fails only when no thread runs and none can be started.
    std::error_code submit(const Job& job) {
        {
            std::lock_guard g(lock_);
            jobs_.push_back(job);
            if (idle_ >= jobs_.size() || threads_ >= bound_) {
                more_.notify_one();
                return {};
            }
            ++threads_;
        }
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, kThreadStack);
        pthread_t tid;
        int rc = ::pthread_create(&tid, &attr, &Pool::thread, this);
        pthread_attr_destroy(&attr);
        if (rc == 0) return {};
        std::lock_guard g(lock_);
        --threads_;
        if (threads_ > 0) return {}; // a running thread will take it
        auto mine = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.task == job.task; });
        if (mine == jobs_.end()) return {}; // taken meanwhile
        jobs_.erase(mine);
        return {rc, std::generic_category()};
    }

private:
    static void* thread(void* arg) {
        Pool& p = *static_cast<Pool*>(arg);
        // Work on the pool waits mostly on the disk; what it does on the CPU
        // (a large head's parse, a listing's sort) gives way to the loops,
        // so that no client waits behind it for an answer.
        ::setpriority(PRIO_PROCESS, pid_t(::gettid()), kPoolNice);
        std::unique_lock g(p.lock_);
        for (;;) {
            if (p.jobs_.empty()) {
                ++p.idle_;
                bool got = p.more_.wait_for(g, kIdleWait, [&] { return !p.jobs_.empty(); });
                --p.idle_;
                if (!got) {
                    --p.threads_;
                    return nullptr;
                }
            }
            Job job = p.jobs_.front();
            p.jobs_.pop_front();
            g.unlock();
            runJob(job);
            g.lock();
        }
    }

    const std::size_t bound_;
    std::mutex lock_;
    std::condition_variable more_;
    std::deque<Job> jobs_;   // under lock_
    std::size_t idle_ = 0;    // under lock_
    std::size_t threads_ = 0; // under lock_
};

Pool& pool() {
    static Pool* p = new Pool(poolBound()); // never destroyed: its threads outlive main's return
    return *p;
}

std::string lowerText(const std::error_code& ec) {
    std::string s = ec.message();
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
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
    if (auto ec = pool().submit({&fn, task, &thrown})) return std::unexpected(ec);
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
    std::atomic<std::size_t> left{1};
    std::size_t started = 0;
    std::error_code failed;
    for (; started < threads; ++started) {
        left.fetch_add(1);
        failed = pool().submit({&worker, task, &thrown[started], &left});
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

bool runBlockingOrRefuse(ResponseWriter& w, const Request& req, const std::function<void()>& fn) {
    auto done = runBlocking(fn);
    if (!done) refuseForNoThread(w, req, done.error());
    return done.has_value();
}

void refuseForNoThread(ResponseWriter& w, const Request& req, const std::error_code& ec) {
    logLine("http: cannot serve " + req.remoteAddr + ": " + lowerText(ec));
    w.closeAfter();
    httpError(w, "Service Unavailable", 503);
}

} // namespace web
