// The behaviour of std::expected that our code relies on, as one program:
// built with g++ against the real <expected> and with clang against the
// stand-in of compat/, it must pass under both (run.sh runs both).
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

int failures = 0;

// A failed check is only printed and counted, so the checks after it still run and one run can
// report several broken expectations.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "expected conformance: %s\n", what);
        ++failures;
    }
}

int live = 0;
// Each constructor raises live and the destructor lowers it, so live is the number of Counted
// objects in existence, moved-from ones included. Assignment leaves it alone because both objects
// already exist. The move constructor must stay noexcept: std::expected offers assignment and swap
// only if its value or its error type can be moved without throwing.
struct Counted {
    int v;
    explicit Counted(int x) : v(x) { ++live; }
    Counted(const Counted& o) : v(o.v) { ++live; }
    Counted(Counted&& o) noexcept : v(o.v) { ++live; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) = default;
    ~Counted() { --live; }
};

std::expected<int, std::string> half(int x) {
    if (x % 2) return std::unexpected("odd " + std::to_string(x));
    return x / 2;
}

std::expected<void, std::error_code> maybe(bool fail) {
    if (fail) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    // Empty braces build the success state, as there is no value to give.
    return {};
}

std::expected<std::string, std::string> fromLiteral(bool fail) {
    if (fail) return std::unexpected("literal"); // unexpected<const char*> converts
    return "value";
}

} // namespace

int main() {
    {
        auto a = half(4), b = half(3);
        check(a && a.has_value() && *a == 2 && a.value() == 2, "value state");
        check(!b && b.error() == "odd 3", "error state");
        check(b.value_or(-1) == -1 && a.value_or(-1) == 2, "value_or");
        check(a == 2 && b == std::unexpected(std::string("odd 3")), "comparisons");
        bool threw = false;
        try {
            (void)b.value();
        } catch (const std::bad_expected_access<std::string>& e) {
            threw = e.error() == "odd 3";
        }
        check(threw, "value() of an error throws bad_expected_access");
    }
    {
        auto v = maybe(false), f = maybe(true);
        check(v.has_value() && !f && f.error() == std::errc::permission_denied, "expected<void, E>");
        // The assignment turns a success into an error, and emplace() below turns it back.
        v = f;
        check(!v, "expected<void, E> assignment");
        v.emplace();
        check(v.has_value(), "expected<void, E> emplace");
    }
    {
        check(*fromLiteral(false) == "value" && fromLiteral(true).error() == "literal", "conversions");
        std::expected<std::unique_ptr<int>, std::string> p = std::make_unique<int>(5);
        // Moving leaves p in the value state with a null pointer inside; only q owns the 5 now.
        auto q = std::move(p);
        check(q && **q == 5, "move-only values");
        std::expected<std::vector<int>, int> vec(std::in_place, {1, 2, 3});
        check(vec->size() == 3, "in_place with a list");
        std::expected<int, int> u(std::unexpect, 9);
        check(!u && u.error() == 9, "unexpect");
    }
    {
        {
            // The inner block makes a, b and c end before live is read; otherwise the count could
            // not be 0.
            std::expected<Counted, Counted> a(std::in_place, 1);
            std::expected<Counted, Counted> b(std::unexpect, 2);
            // Here a holds a value and b an error, so the value 1 must be destroyed and the error
            // 2 built in its place.
            a = b;
            check(!a && a.error().v == 2, "assignment from an error");
            a = Counted(3);
            check(a && a->v == 3, "assignment of a value");
            std::expected<Counted, Counted> c = a;
            // The two are in opposite states: b holds error 2 and c value 3, so swap must exchange
            // the states as well as the contents.
            swap(b, c);
            check(b && b->v == 3 && !c && c.error().v == 2, "swap");
        }
        check(live == 0, "every value and error is destroyed once");
    }
    if (failures == 0) std::printf("expected conformance: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
