#include "web/net/workpool.hpp"

#include <chrono>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace web {

namespace {

constexpr std::size_t kThreadStack = 1024 * 1024;
// The pool's threads run at this niceness, the loops at the process's own.
constexpr int kPoolNice = 10;
// An idle thread waits this long for more work before it ends.
constexpr auto kIdleWait = std::chrono::seconds(30);

} // namespace

WorkPool::WorkPool(std::size_t bound) : bound_(bound < 1 ? 1 : bound) {}

WorkPool::~WorkPool() {
    std::unique_lock g(lock_);
    closing_ = true;
    more_.notify_all();
    ended_.wait(g, [&] { return threads_ == 0; });
}

std::error_code WorkPool::submit(std::string_view clientName, const void* connection, std::uint64_t served, Job job) {
    std::string name(clientName);
    {
        std::lock_guard g(lock_);
        auto& client = clients_[name];
        if (!client) {
            client = std::make_unique<Client>();
            client->name = name;
        }
        auto& conn = client->connections[connection];
        if (!conn) conn = std::make_unique<Connection>(Connection{connection, {}});
        // The pieces queued before this one run before it.
        const std::uint64_t rank = served + conn->jobs.size();
        if (conn->jobs.empty()) {
            if (client->turns.empty()) turns_.push_back(client.get());
            conn->jobs.push_back({job, rank});
            conn->order = ++arrivals_;
            client->turns.insert(conn.get());
        } else {
            conn->jobs.push_back({job, rank});
        }
        ++queued_;
        if (idle_ >= queued_ || threads_ >= bound_) {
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
    int rc = ::pthread_create(&tid, &attr, &WorkPool::thread, this);
    pthread_attr_destroy(&attr);
    if (rc == 0) return {};
    std::lock_guard g(lock_);
    --threads_;
    if (threads_ > 0) return {}; // a running thread will take it
    if (!withdraw(name, connection, job)) return {}; // taken meanwhile
    return {rc, std::generic_category()};
}

bool WorkPool::withdraw(const std::string& name, const void* connection, const Job& job) {
    auto c = clients_.find(name);
    if (c == clients_.end()) return false;
    Client& client = *c->second;
    auto k = client.connections.find(connection);
    if (k == client.connections.end()) return false;
    Connection& conn = *k->second;
    // The caller queues a connection's jobs one call at a time: its own is the last.
    if (conn.jobs.empty() || conn.jobs.back().job.run != job.run || conn.jobs.back().job.arg != job.arg) return false;
    if (conn.jobs.size() == 1) client.turns.erase(&conn);
    conn.jobs.pop_back();
    --queued_;
    if (conn.jobs.empty()) client.connections.erase(k);
    if (client.turns.empty()) {
        std::erase(turns_, &client);
        clients_.erase(c);
    }
    return true;
}

WorkPool::Job WorkPool::take() {
    Client* client = turns_.front();
    turns_.pop_front();
    Connection* conn = *client->turns.begin();
    client->turns.erase(client->turns.begin());
    Job job = conn->jobs.front().job;
    conn->jobs.pop_front();
    --queued_;
    if (!conn->jobs.empty()) {
        conn->order = ++arrivals_;
        client->turns.insert(conn);
    } else {
        client->connections.erase(conn->key);
    }
    if (!client->turns.empty()) {
        turns_.push_back(client);
    } else {
        const std::string name = client->name; // the key outlives the entry it names
        clients_.erase(name);
    }
    return job;
}

void* WorkPool::thread(void* arg) {
    WorkPool& p = *static_cast<WorkPool*>(arg);
    // Work on the pool waits mostly on the disk; what it does on the CPU
    // (a large head's parse, a listing's sort) gives way to the loops,
    // so that no client waits behind it for an answer.
    ::setpriority(PRIO_PROCESS, pid_t(::gettid()), kPoolNice);
    std::unique_lock g(p.lock_);
    for (;;) {
        if (p.queued_ == 0) {
            if (p.closing_) break;
            ++p.idle_;
            bool got = p.more_.wait_for(g, kIdleWait, [&] { return p.queued_ > 0 || p.closing_; });
            --p.idle_;
            if (p.queued_ == 0) break; // idle too long, or the pool is closing
            (void)got;
        }
        Job job = p.take();
        g.unlock();
        job.run(job.arg);
        g.lock();
    }
    --p.threads_;
    if (p.threads_ == 0) p.ended_.notify_all();
    return nullptr;
}

} // namespace web
