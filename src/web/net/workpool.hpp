// A bounded pool of threads for work that waits on the disk, fair between
// clients: work waits in a queue of its connection, and the clients (by
// address) take turns for the threads. Within a client, the connection that
// has had the fewest pieces run goes first, so that a new request's first
// pieces do not wait behind the many of long ones (a thousand listings that
// go on). However much one client has queued, on however many connections,
// another client's first piece waits for about one piece of each client
// ahead of it, and another connection's first piece for about one piece.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace web {

class WorkPool {
public:
    // One piece of work: run(arg) on a pool thread. It must not throw.
    struct Job {
        void (*run)(void* arg);
        void* arg;
    };

    // At most `bound` threads, started when work comes and none is idle,
    // ended after a while without work.
    explicit WorkPool(std::size_t bound);
    // Waits until every queued job has run and the threads have ended.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues the job behind the earlier ones of its connection (any key that
    // tells the client's connections apart); `served`: how many pieces the
    // connection has had run before. Fails only when no thread runs and none
    // can be started: the job has not been queued then.
    std::error_code submit(std::string_view client, const void* connection, std::uint64_t served, Job job);

private:
    struct Queued {
        Job job;
        std::uint64_t rank; // pieces the connection has had by the time this one runs
    };
    struct Connection {
        const void* key;
        std::deque<Queued> jobs;
        std::uint64_t order = 0; // when its front job came, for ties
    };
    // Connections with queued work, the one whose front job ranks lowest first.
    struct ByRank {
        bool operator()(const Connection* a, const Connection* b) const {
            const auto ra = a->jobs.front().rank, rb = b->jobs.front().rank;
            return ra != rb ? ra < rb : a->order < b->order;
        }
    };
    struct Client {
        std::string name;
        std::unordered_map<const void*, std::unique_ptr<Connection>> connections;
        std::set<Connection*, ByRank> turns;
    };

    static void* thread(void* self);
    // The next job by turns; call with jobs queued, under lock_.
    Job take();
    // Takes back the job just queued when no thread can run it; under lock_.
    bool withdraw(const std::string& client, const void* connection, const Job& job);

    const std::size_t bound_;
    std::mutex lock_;
    std::condition_variable more_;
    std::condition_variable ended_;
    std::unordered_map<std::string, std::unique_ptr<Client>> clients_; // under lock_
    std::deque<Client*> turns_;   // clients with queued work, in turn; under lock_
    std::size_t queued_ = 0;      // under lock_
    std::uint64_t arrivals_ = 0;  // under lock_
    std::size_t idle_ = 0;        // under lock_
    std::size_t threads_ = 0;     // under lock_
    bool closing_ = false;        // under lock_
};

} // namespace web
