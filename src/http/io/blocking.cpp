#include "http/io/blocking.hpp"

#include "http/io/eventloop.hpp"
#include "http/io/logger.hpp"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>

namespace web {

namespace {

constexpr std::size_t kThreadStack = 1024 * 1024;
// An idle thread waits this long for more work before it ends.
constexpr auto kIdleWait = std::chrono::seconds(30);

struct Job {
    const std::function<void()>* fn;
    Task* task;
    std::exception_ptr* thrown; // what fn threw, for the task to throw on
};

void runJob(const Job& job) {
    try {
        (*job.fn)();
    } catch (...) {
        *job.thrown = std::current_exception();
    }
    wake(job.task);
}

class Pool {
public:
    std::error_code submit(const Job& job) {
        {
            std::lock_guard g(lock_);
            if (idle_ > jobs_.size()) {
                jobs_.push_back(job);
                more_.notify_one();
                return {};
            }
        }
        auto* first = new Start{this, job};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, kThreadStack);
        pthread_t tid;
        int rc = ::pthread_create(&tid, &attr, &Pool::thread, first);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete first;
            return {rc, std::generic_category()};
        }
        return {};
    }

private:
    struct Start {
        Pool* pool;
        Job job;
    };

    static void* thread(void* arg) {
        Start start = *static_cast<Start*>(arg);
        delete static_cast<Start*>(arg);
        runJob(start.job);
        Pool& p = *start.pool;
        std::unique_lock g(p.lock_);
        for (;;) {
            ++p.idle_;
            bool got = p.more_.wait_for(g, kIdleWait, [&] { return !p.jobs_.empty(); });
            --p.idle_;
            if (!got) return nullptr;
            Job job = p.jobs_.front();
            p.jobs_.pop_front();
            g.unlock();
            runJob(job);
            g.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable more_;
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool; // never destroyed: its threads outlive main's return
    return *p;
}

std::string lowerText(const std::error_code& ec) {
    std::string s = ec.message();
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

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

Handler offloaded(Handler handler, std::uint64_t inlineUpTo) {
    return [handler = std::move(handler), inlineUpTo](ResponseWriter& w, Request& req) {
        if (inlineUpTo > 0 && !req.headers.has("Transfer-Encoding")) {
            std::uint64_t length = 0;
            const std::string_view cl = req.headers.value("Content-Length");
            auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
            if (ec == std::errc() && end == cl.data() + cl.size() && length <= inlineUpTo) return handler(w, req);
        }
        auto done = runBlocking([&] { handler(w, req); });
        if (!done) {
            logLine("http: cannot serve " + req.remoteAddr + ": " + lowerText(done.error()));
            w.closeAfter();
            httpError(w, "Service Unavailable", 503);
        }
    };
}

} // namespace web
