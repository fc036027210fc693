// Reads of one directory, shared by the listings that ask for one at the
// same time, so that many listings in progress cost one copy of the names.
//
// A listing must show every entry that existed when it asked, so it may only
// share a read that starts after that. While a read is in flight, those who
// ask wait for the next read, which starts when the one in flight ends and
// serves all of them; with no read in flight, the one who asks reads at once.
// A read is not kept: its listing is freed when the last one holding it lets
// go, and the next one to ask reads the directory afresh.
//
// The read runs on the pool (runBlocking); a task that waits for one is
// parked, and a thread off the tasks blocks.
#pragma once

#include "web/serve/dirlist.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace web {

class SharedDirReads {
public:
    struct Failure {
        std::string text;         // as DirListing::read gives it
        std::error_code noThread; // or: no pool thread could be had, nothing was read
    };
    using Result = std::expected<std::shared_ptr<const DirListing>, Failure>;

    explicit SharedDirReads(std::string path) : path_(std::move(path)) {}
    SharedDirReads(const SharedDirReads&) = delete;
    SharedDirReads& operator=(const SharedDirReads&) = delete;

    // A listing of the directory read after this call began, or why there
    // is none.
    Result read();

private:
    struct Waiter;
    void wait(Waiter& me, std::unique_lock<std::mutex>& held);
    void handOver(Waiter& reader, const Result& result);

    const std::string path_;
    std::mutex lock_;
    bool reading_ = false;         // a read is in flight, or about to start
    std::vector<Waiter*> waiting_; // those who asked while it is: the next read's
};

} // namespace web
