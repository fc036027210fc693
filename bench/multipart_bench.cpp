// The multipart scanner over one 256 MiB file part held in memory, pulled
// in 64 KiB pieces as the form pulls them, beside memmem over the same
// bytes: the boundary search is the hot loop of every upload, so the
// scanner should come close to memmem.
//
//   build-x/bench/multipart_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "web/codec/multipart.hpp"
#include "web/serve/multipart.hpp"

#include "scan_body.hpp"
#include "support/memory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace {

constexpr std::size_t kContent = 256u << 20;
constexpr std::size_t kPiece = 64u << 10;
const std::string kBoundary = "------------------------8f3c2a9d4e1b7065";

struct Fixture {
    std::string body;
    std::string delimiter = "\r\n--" + kBoundary;
    Fixture() {
        body = "--" + kBoundary +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n";
        const std::size_t head = body.size();
        body.resize(head + kContent);
        std::mt19937_64 rng(42);
        for (std::size_t i = head; i + 8 <= body.size(); i += 8) {
            std::uint64_t v = rng();
            std::memcpy(body.data() + i, &v, 8);
        }
        body.append(delimiter).append("--\r\n");
    }
};

const Fixture& fixture() {
    static Fixture f;
    return f;
}

void setRate(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
    state.counters["GB/s"] =
        benchmark::Counter(double(bytes) * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

void BM_Memmem(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        // Past the first delimiter line, as the scanner is once it has the part.
        const char* from = f.body.data() + 2;
        const void* hit = ::memmem(from, f.body.size() - 2, f.delimiter.data(), f.delimiter.size());
        benchmark::DoNotOptimize(hit);
    }
    setRate(state, f.body.size());
}
BENCHMARK(BM_Memmem)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the piece size; 64 KiB is the figure to compare, 512 bytes shows a
// body that trickles in (no search is repeated over the same bytes).
void BM_Reader(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        testing_support::PieceBody body(f.body, std::size_t(state.range(0)));
        std::size_t total = scanBody(body, kBoundary);
        if (total != kContent) state.SkipWithError("content size differs");
        benchmark::DoNotOptimize(total);
    }
    setRate(state, f.body.size());
}
BENCHMARK(BM_Reader)->Arg(kPiece)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole form: 32 MiB kept in memory, the part then spilled whole to an
// unnamed temporary file in $TMPDIR (disk speed shows here).
void BM_Form(benchmark::State& state) {
    const Fixture& f = fixture();
    web::Request req;
    req.headers.add("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    for (auto _ : state) {
        // The body as the server hands it out: at most 64 KiB per read.
        testing_support::PieceBody body(f.body, kPiece);
        auto form = web::parseMultipartForm(req, body);
        if (!form || form->files.size() != 1 || form->files[0].size() != kContent)
            state.SkipWithError(form ? "content size differs" : form.error().c_str());
    }
    setRate(state, f.body.size());
}
BENCHMARK(BM_Form)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
