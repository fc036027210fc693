// The search for the multipart delimiter against memmem over the same 1 GiB
// of random bytes, in memory: the machine's own scan speed beside ours.
// bench/compare.sh builds it against the layer libraries of its build.
//
//   boundary_scan [MiB] [repetitions]
//
// Prints one line per repetition and way of searching, "NAME MiB/s":
//   memmem     glibc's memmem over the whole buffer, past the first line;
//   findBytes  our delimiter search over the same bytes;
//   reader     the multipart scanner over the same bytes as one file part,
//              pulled as the form pulls them, in 64 KiB pieces copied out
//              of the buffer as the connection copies body bytes out of its
//              socket buffer.
#include "web/codec/bytesearch.hpp"
#include "web/codec/multipart.hpp"
#include "web/codec/request.hpp"

#include "scan_body.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kPiece = 64u << 10;
const std::string kBoundary = "------------------------8f3c2a9d4e1b7065";

class PieceBody final : public web::Body {
public:
    explicit PieceBody(std::string_view data) : data_(data) {}
    std::expected<std::size_t, std::error_code> read(char* buf, std::size_t n) override {
        std::size_t k = std::min({n, kPiece, data_.size() - off_});
        std::memcpy(buf, data_.data() + off_, k);
        off_ += k;
        return k;
    }

private:
    std::string_view data_;
    std::size_t off_ = 0;
};

template <class F>
double mibPerSecond(std::size_t bytes, F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return double(bytes) / double(1u << 20) / d.count();
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string delimiter = "\r\n--" + kBoundary;

    std::string body = "--" + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    const std::size_t head = body.size();
    const std::size_t content = mib << 20;
    body.resize(head + content);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = head; i + 8 <= body.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(body.data() + i, &x, 8);
    }
    body.append(delimiter).append("--\r\n");
    const std::string_view all(body);
    const std::string_view scanned = all.substr(2);
    const std::size_t expect = head + content - 2;

    for (int r = 0; r < reps; ++r) {
        const void* hit = nullptr;
        double m = mibPerSecond(scanned.size(), [&] {
            hit = ::memmem(scanned.data(), scanned.size(), delimiter.data(), delimiter.size());
        });
        if (hit != scanned.data() + expect) {
            std::fprintf(stderr, "memmem found the delimiter in the wrong place\n");
            return 1;
        }
        std::size_t at = 0;
        double f = mibPerSecond(scanned.size(), [&] { at = web::findBytes(scanned, delimiter); });
        if (at != expect) {
            std::fprintf(stderr, "findBytes found the delimiter in the wrong place\n");
            return 1;
        }
        std::size_t total = 0;
        double rd = mibPerSecond(all.size(), [&] {
            PieceBody src(all);
            total += scanBody(src, kBoundary);
        });
        if (total != content) {
            std::fprintf(stderr, "the scanner gave %zu content bytes, not %zu\n", total, content);
            return 1;
        }
        std::printf("memmem %.1f\nfindBytes %.1f\nreader %.1f\n", m, f, rd);
        std::fflush(stdout);
    }
    return 0;
}
