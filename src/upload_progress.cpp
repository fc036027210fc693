// The uploads in flight and their live lines on the terminal.
#include "upload_progress.hpp"

#include "byte_count.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace std::chrono_literals;

UploadBoard::Ticket::Ticket(UploadBoard& board, std::shared_ptr<Upload> upload)
    : board_(board), upload_(std::move(upload)) {}

UploadBoard::Ticket::~Ticket() {
    {
        std::lock_guard lock(board_.mu_);
        board_.uploads_.remove(upload_);
    }
    board_.changed();
}

std::unique_ptr<UploadBoard::Ticket> UploadBoard::start(std::string from, std::optional<std::uint64_t> announced) {
    auto upload = std::make_shared<Upload>();
    upload->from = std::move(from);
    upload->announced = announced;
    upload->began = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        uploads_.push_back(upload);
    }
    changed();
    return std::make_unique<Ticket>(*this, std::move(upload));
}

std::vector<std::shared_ptr<const UploadBoard::Upload>> UploadBoard::inFlight() const {
    std::lock_guard lock(mu_);
    return {uploads_.begin(), uploads_.end()};
}

namespace {

// Display columns of UTF-8 text: one per character (the line holds no wide ones).
std::size_t columnsOf(std::string_view s) {
    return std::size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace

std::string progressLine(const std::string& from, std::uint64_t received, std::optional<std::uint64_t> announced,
                         double bytesPerSecond, unsigned columns) {
    // The fields after the sender, "  " between each; the bar goes first of
    // them when there is room for one.
    std::string amounts;
    int percent = -1;
    if (announced && *announced > 0) {
        const std::uint64_t of = *announced, got = std::min(received, of);
        percent = int(got * 100 / of);
        amounts = formatBytes(std::int64_t(got)) + " of " + formatBytes(std::int64_t(of)) + "  " +
                  std::to_string(percent) + " %";
    } else {
        amounts = formatBytes(std::int64_t(received)) + " received";
    }
    if (bytesPerSecond > 0) amounts += "  " + formatBytes(std::int64_t(bytesPerSecond)) + "/s";
    std::string line = from + "  ";
    if (percent >= 0) {
        // A bar of 24 cells, fewer where the terminal is narrow, none below 5.
        const std::size_t rest = columnsOf(line) + columnsOf(amounts) + 4; // the brackets and a separator
        const std::size_t cells = columns > rest ? std::min<std::size_t>(24, columns - rest) : 0;
        if (cells >= 5) {
            const std::size_t filled = cells * std::size_t(percent) / 100;
            line += "[";
            for (std::size_t i = 0; i < cells; ++i) line += i < filled ? "\u2588" : "\u00b7";
            line += "]  ";
        }
    }
    line += amounts;
    // Never wider than the terminal: a wrapped line would throw off the count
    // of lines to take away.
    if (columnsOf(line) > columns) {
        std::size_t keep = 0, cols = 0;
        while (keep < line.size() && cols < columns) {
            ++keep;
            while (keep < line.size() && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) ++keep;
            ++cols;
        }
        line.resize(keep);
    }
    return line;
}

TerminalProgress::TerminalProgress(int fd) : fd_(fd) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

TerminalProgress::~TerminalProgress() {
    thread_.request_stop();
    thread_.join();
}

void TerminalProgress::changed() {
    { std::lock_guard lock(mu_); }
    wake_.notify_all();
}

void TerminalProgress::hide() {
    std::lock_guard lock(mu_);
    erase();
    hidden_ = true;
}

void TerminalProgress::show() {
    std::lock_guard lock(mu_);
    hidden_ = false;
    draw();
}

void TerminalProgress::run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (drawn_ == 0 && inFlight().empty()) {
            wake_.wait(lock, stop, [&] { return !inFlight().empty(); });
            continue;
        }
        draw();
        // At most four drawings a second, however often uploads come and go.
        wake_.wait_for(lock, stop, 250ms, [] { return false; });
    }
    erase();
}

namespace {

void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the terminal is gone: nothing to show on
        s.remove_prefix(std::size_t(n));
    }
}

} // namespace

void TerminalProgress::erase() {
    if (drawn_ == 0) return;
    writeAll(fd_, "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J");
    drawn_ = 0;
}

void TerminalProgress::draw() {
    if (hidden_) return;
    const auto now = std::chrono::steady_clock::now();
    unsigned columns = 80;
    if (winsize ws{}; ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) columns = ws.ws_col;
    --columns; // the last column would wrap on some terminals
    std::map<std::shared_ptr<const Upload>, Rate> rates;
    std::string lines;
    unsigned count = 0;
    for (const auto& u : inFlight()) {
        // An upload shows once it has taken half a second: short ones would
        // only flicker.
        if (now - u->began < 500ms) continue;
        const std::uint64_t got = u->received.load(std::memory_order_relaxed);
        Rate r;
        if (auto it = rates_.find(u); it != rates_.end()) r = it->second;
        else r = Rate{0, u->began, 0};
        const double seconds = std::chrono::duration<double>(now - r.at).count();
        if (got != r.bytes && seconds >= 0.2) {
            const double rate = double(got - r.bytes) / seconds;
            r.perSecond = r.perSecond > 0 ? 0.7 * r.perSecond + 0.3 * rate : rate;
            r.bytes = got;
            r.at = now;
        } else if (got == r.bytes && seconds >= 1) {
            r.perSecond = 0; // a second without a byte: no speed to show
        }
        rates[u] = r;
        lines += progressLine(u->from, got, u->announced, r.perSecond, columns);
        lines += '\n';
        ++count;
    }
    rates_ = std::move(rates);
    if (count == 0 && drawn_ == 0) return;
    std::string out = drawn_ > 0 ? "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J" : std::string("\r\x1b[J");
    out += lines;
    writeAll(fd_, out);
    drawn_ = count;
}
