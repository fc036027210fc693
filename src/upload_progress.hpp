// Uploads in flight, as the upload handler reads their bodies: what a live
// display on the computer's terminal shows. The handler is given a board
// only when something shows it; without one it reads the body as before.
#pragma once

#include "web/base/logger.hpp"
#include "web/codec/request.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The uploads being received. Thread-safe: handlers on every loop add and
// end theirs while one reader looks at them.
class UploadBoard {
public:
    struct Upload {
        std::string from;                      // the sender's "ip:port"
        std::optional<std::uint64_t> announced; // the request's Content-Length
        std::chrono::steady_clock::time_point began;
        std::atomic<std::uint64_t> received{0}; // body bytes read so far
    };

    // One upload on the board, from its start to its end (the ticket's end).
    class Ticket {
    public:
        Ticket(UploadBoard& board, std::shared_ptr<Upload> upload);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        void received(std::size_t n) { upload_->received.fetch_add(n, std::memory_order_relaxed); }

    private:
        UploadBoard& board_;
        std::shared_ptr<Upload> upload_;
    };

    virtual ~UploadBoard() = default;
    std::unique_ptr<Ticket> start(std::string from, std::optional<std::uint64_t> announced);
    // The uploads in flight now, oldest first.
    std::vector<std::shared_ptr<const Upload>> inFlight() const;

protected:
    // Called after an upload was added or ended (on the handler's thread).
    virtual void changed() {}

private:
    mutable std::mutex mu_;
    std::list<std::shared_ptr<Upload>> uploads_;
};

// A request body read through the board: every byte read counts on the ticket.
class CountedBody final : public web::Body {
public:
    CountedBody(web::Body& inner, UploadBoard::Ticket& ticket) : inner_(inner), ticket_(ticket) {}
    std::expected<std::size_t, std::error_code> read(char* buf, std::size_t n) override {
        auto got = inner_.read(buf, n);
        if (got && *got > 0) ticket_.received(*got);
        return got;
    }

private:
    web::Body& inner_;
    UploadBoard::Ticket& ticket_;
};

// The text of an upload's line, at most `columns` wide: the sender, a bar and
// the bytes received of the announced length, the speed. Without an
// announced length, the bytes alone.
std::string progressLine(const std::string& from, std::uint64_t received, std::optional<std::uint64_t> announced,
                         double bytesPerSecond, unsigned columns);

// The board drawn on a terminal (the process's standard output): one line
// per upload in flight, redrawn four times a second while there are any,
// taken away when they end. Log lines on the same terminal go above it: the
// logger takes the lines down before each of its own and puts them back.
class TerminalProgress final : public UploadBoard, public web::LogOverlay {
public:
    explicit TerminalProgress(int fd);
    ~TerminalProgress() override;

    void hide() override;
    void show() override;

private:
    void changed() override;
    void run(std::stop_token stop);
    void draw(); // with mu_ held
    void erase(); // with mu_ held

    struct Rate {
        std::uint64_t bytes = 0;
        std::chrono::steady_clock::time_point at;
        double perSecond = 0;
    };

    int fd_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    bool hidden_ = false;
    unsigned drawn_ = 0; // lines on the terminal now
    std::map<std::shared_ptr<const Upload>, Rate> rates_;
    std::jthread thread_;
};
