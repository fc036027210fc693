#include "web/net/eventloop.hpp"

#include "web/base/errors.hpp"
#include "web/base/logger.hpp"
#include "web/net/fiberhooks.hpp"
#include "web/net/timerheap.hpp"

#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace web {

namespace ctx = boost::context;
using Clock = std::chrono::steady_clock;

namespace {

// Sanitizer builds take more stack per frame.
constexpr std::size_t kStackSize = kSanitizedStacks ? 1024 * 1024 : 256 * 1024;
constexpr std::size_t kStacksKept = 64;

// Stacks are mapped with a guard page below them and kept for reuse by the
// loop that made them (tasks start and end on their loop's thread).
struct StackCache {
    std::vector<ctx::stack_context> free;
    std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));

    std::expected<ctx::stack_context, int> take() {
        if (!free.empty()) {
            ctx::stack_context s = free.back();
            free.pop_back();
            return s;
        }
        const std::size_t size = kStackSize + page;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                         -1, 0);
        if (p == MAP_FAILED) return std::unexpected(errno);
        if (::mprotect(p, page, PROT_NONE) != 0) {
            int err = errno;
            ::munmap(p, size);
            return std::unexpected(err);
        }
        stackMapped(static_cast<char*>(p) + page, kStackSize);
        ctx::stack_context s;
        s.size = size;
        s.sp = static_cast<char*>(p) + size;
        return s;
    }
    void give(const ctx::stack_context& s) {
        if (free.size() < kStacksKept)
            free.push_back(s);
        else
            unmap(s);
    }
    void unmap(const ctx::stack_context& s) {
        char* base = static_cast<char*>(s.sp) - s.size;
        stackUnmapped(base + page, kStackSize);
        ::munmap(base, s.size);
    }
    ~StackCache() {
        for (auto& s : free) unmap(s);
    }
};

// Hands a finished task's stack back to the cache (the fiber's allocator).
struct CachedStack {
    StackCache* cache;
    ctx::stack_context allocate() { return {}; } // stacks come preallocated
    void deallocate(ctx::stack_context& s) noexcept { cache->give(s); }
};

} // namespace

struct Task {
    EventLoop::State* loop = nullptr;
    int fd = -1;          // the socket the loop watches for the task
    std::string remote;   // the peer's address, as start() was given it
    std::uint64_t poolPieces = 0; // pieces of work it has handed to the pool
    std::function<void()> body;
    ctx::fiber self;    // resumed by the loop
    ctx::fiber back;    // resumed by the task to give the loop its thread back
    std::uint32_t waiting = 0; // epoll events the task waits for
    bool drained = false;      // a read came back short, nothing came since
    bool peerDone = false;     // the peer has shut down or reset: reads end at once
    bool queued = false;  // in the ready list
    bool timedOut = false;
    Clock::time_point deadline;          // while it waits with a time limit
    std::size_t timerSlot = kNoTimerSlot; // its place in the loop's timer heap
    [[no_unique_address]] FiberHooks fiber; // the sanitizers' part, empty without them
};

namespace {

thread_local Task* runningTask = nullptr;

} // namespace

struct EventLoop::State {
    int epfd = -1;
    int wakeFd = -1;
    StackCache stacks;
    std::vector<Task*> ready;
    std::vector<Task*> running; // the round of ready tasks being run
    TimerHeap<Task> timers;

    struct Incoming {
        int fd; // -1: a wake-up of a parked task
        std::string remote;
        std::function<void()> body;
        Task* task = nullptr;
    };
    std::mutex lock;
    std::vector<Incoming> incoming; // under lock
    bool signalled = false;         // under lock: wakeFd has been written
    std::vector<Incoming> batch;    // taken from incoming, being started

    ~State() {
        if (epfd >= 0) ::close(epfd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void post(Incoming in) {
        bool signal = false;
        {
            std::lock_guard g(lock);
            incoming.push_back(std::move(in));
            if (!signalled) signal = signalled = true;
        }
        if (signal) {
            std::uint64_t one = 1;
            while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
    }

    void makeReady(Task* t) {
        if (t->queued) return;
        t->queued = true;
        t->waiting = 0;
        if (t->timerSlot != kNoTimerSlot) timers.remove(t);
        ready.push_back(t);
    }

    void begin(Incoming& in) {
        auto stack = stacks.take();
        if (!stack) return refuse(in, stack.error());
        auto* t = new Task;
        t->loop = this;
        t->fd = in.fd;
        t->remote = in.remote;
        t->body = std::move(in.body);
        if (int err = watch(t)) {
            stacks.give(*stack);
            delete t;
            return refuse(in, err);
        }
        taskMade(t->fiber, static_cast<char*>(stack->sp) - stack->size, stack->size);
        ctx::preallocated where(stack->sp, stack->size, *stack);
        t->self = ctx::fiber(std::allocator_arg, where, CachedStack{&stacks}, [t](ctx::fiber&& loopSide) {
            t->back = std::move(loopSide);
            arrivedOnTask(t->fiber);
            try {
                t->body();
            } catch (const ctx::detail::forced_unwind&) {
                throw; // the fiber's own unwinding, should it ever be destroyed suspended
            } catch (...) {
                // The body ends its connection on a failure of its own; this
                // only keeps a stray exception from ending the process.
            }
            t->body = nullptr;
            leavingTask(t->fiber, true);
            return std::move(t->back);
        });
        makeReady(t);
    }

    // Edge-triggered, both ways: a task only waits after its read or write
    // would have blocked, so every change of state it waits for is an edge.
    int watch(Task* t) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = t;
        if (::epoll_ctl(epfd, EPOLL_CTL_ADD, t->fd, &ev) != 0) return errno;
        return 0;
    }

    void refuse(Incoming& in, int err) {
        logLine("http: cannot serve " + in.remote + ": " + lowerReason(err));
        ::close(in.fd);
    }

    void resume(Task* t) {
        t->queued = false;
        runningTask = t;
        enteringTask(t->fiber);
        t->self = std::move(t->self).resume();
        backOnLoop();
        runningTask = nullptr;
        if (!t->self) {
            taskEnded(t->fiber);
            delete t;
        }
    }

    // On the task: gives the thread back to the loop until something
    // makes the task ready again.
    void suspend(Task* t) {
        leavingTask(t->fiber, false);
        t->back = std::move(t->back).resume();
        arrivedOnTask(t->fiber);
    }

    void takeIncoming() {
        std::lock_guard g(lock);
        batch.swap(incoming);
        signalled = false;
    }

    int nextTimeout() const {
        if (!ready.empty()) return 0;
        if (timers.empty()) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.first()->deadline - Clock::now());
        return left.count() < 0 ? 0 : int(std::min<long long>(left.count(), 60000));
    }

    void expireTimers() {
        if (timers.empty()) return;
        const auto now = Clock::now();
        while (!timers.empty() && timers.first()->deadline <= now) {
            Task* t = timers.first();
            timers.remove(t);
            t->timedOut = true;
            makeReady(t);
        }
    }

    [[noreturn]] void run() {
        loopBegins();
        epoll_event events[256];
        for (;;) {
            int n = ::epoll_wait(epfd, events, 256, nextTimeout());
            bool woken = false;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.ptr == nullptr) {
                    woken = true;
                    continue;
                }
                Task* t = static_cast<Task*>(events[i].data.ptr);
                const std::uint32_t e = events[i].events;
                if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) t->drained = false;
                // The end of the stream is a state, not an edge that comes
                // again: once seen, a short read no longer means "wait".
                if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) t->peerDone = true;
                std::uint32_t wakes = t->waiting | EPOLLERR | EPOLLHUP;
                if (t->waiting & EPOLLIN) wakes |= EPOLLRDHUP;
                if (t->waiting && (e & wakes)) makeReady(t);
            }
            if (woken) {
                std::uint64_t count;
                while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
                }
                takeIncoming();
                for (auto& in : batch) {
                    if (in.fd < 0) {
                        makeReady(in.task);
                    } else {
                        begin(in);
                    }
                }
                batch.clear();
            }
            expireTimers();
            // Tasks made ready while these run wait for the next round, after
            // the sockets have been looked at again.
            running.swap(ready);
            for (Task* t : running) resume(t);
            running.clear();
        }
    }
};

EventLoop::EventLoop(std::unique_ptr<State> state) : s_(std::move(state)) {}
EventLoop::~EventLoop() = default;

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create() {
    auto s = std::make_unique<State>();
    s->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (s->epfd < 0) return std::unexpected("epoll_create1: " + lowerReason(errno));
    s->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wakeFd < 0) return std::unexpected("eventfd: " + lowerReason(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(s->epfd, EPOLL_CTL_ADD, s->wakeFd, &ev) != 0)
        return std::unexpected("epoll_ctl: " + lowerReason(errno));
    return std::unique_ptr<EventLoop>(new EventLoop(std::move(s)));
}

void EventLoop::start(int fd, std::string remote, std::function<void()> body) {
    s_->post({fd, std::move(remote), std::move(body), nullptr});
}

void EventLoop::run() { s_->run(); }

bool waitReady(int fd, short events, int timeoutMs) {
    Task* t = runningTask;
    if (!t) {
        pollfd p{fd, events, 0};
        for (;;) {
            int r = ::poll(&p, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            return r != 0;
        }
    }
    auto* loop = t->loop;
    t->waiting = (events & POLLIN ? std::uint32_t(EPOLLIN) : 0u) | (events & POLLOUT ? std::uint32_t(EPOLLOUT) : 0u);
    t->timedOut = false;
    if (timeoutMs >= 0) {
        t->deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        loop->timers.add(t);
    }
    loop->suspend(t);
    return !t->timedOut;
}

bool socketDrained() { return runningTask && runningTask->drained && !runningTask->peerDone; }

void markDrained() {
    if (runningTask) runningTask->drained = true;
}

Task* currentTask() { return runningTask; }

const std::string& taskRemote(const Task* task) { return task->remote; }

std::uint64_t& taskPoolPieces(Task* task) { return task->poolPieces; }

void park() {
    Task* t = runningTask;
    if (!t) return;
    // The socket stays watched, but nothing the loop sees of it wakes the
    // task: only wake() does, once the work handed over is done.
    t->waiting = 0;
    t->loop->suspend(t);
}

void wake(Task* task) { task->loop->post({-1, {}, {}, task}); }

void sleepFor(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return;
    // A wait for no socket event: only the timer ends it.
    if (Task* t = runningTask) {
        waitReady(t->fd, 0, int(std::min<std::chrono::milliseconds::rep>(duration.count(), 1 << 30)));
        return;
    }
    std::this_thread::sleep_for(duration);
}

} // namespace web
