// The numbers of one name found taken in the drop directory, as the search
// for a free name remembers them: sorted, disjoint, non-adjacent half-open
// runs [first, second), all below limit(); from limit() on nothing is known
// yet, and a read of the directory may tell more. At most kMaxRuns runs are
// kept: beyond them the highest are forgotten and the limit comes down to
// where they began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class NameRuns {
public:
    using Run = std::pair<std::uint64_t, std::uint64_t>;
    static constexpr std::size_t kMaxRuns = 1024;

    std::uint64_t limit() const { return limit_; }
    // From n on nothing is known; n is at least the end of the last run.
    void setLimit(std::uint64_t n) { limit_ = n; }
    const std::vector<Run>& runs() const { return runs_; }

    // The lowest number from i on that is not known taken.
    std::uint64_t next(std::uint64_t i) const;
    // i is taken (ignored from the limit on) or is not.
    void taken(std::uint64_t i);
    void notTaken(std::uint64_t i);
    // A run [a, b) above all runs and below the limit, as a read of the
    // directory finds them.
    void append(std::uint64_t a, std::uint64_t b);

private:
    // The first run that begins after i.
    std::vector<Run>::iterator after(std::uint64_t i);
    std::vector<Run>::const_iterator after(std::uint64_t i) const;
    void trim();

    std::uint64_t limit_ = 1;
    std::vector<Run> runs_;
};
