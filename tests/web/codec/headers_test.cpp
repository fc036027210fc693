// The header map: names without regard to case, values in order, and
// lengths of every size kept exactly in its packed form.
#include "web/codec/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> listed(const web::Headers& h) {
    std::vector<std::string> out;
    for (const auto& [k, v] : h.fields()) out.push_back(std::string(k) + "=" + std::string(v));
    return out;
}

} // namespace

TEST(Headers, NamesValuesAndOrder) {
    web::Headers h;
    h.add("Accept", "a");
    h.add("X-Two", "1");
    h.add("x-two", "2");
    h.add("Empty", "");
    EXPECT_EQ(h.value("X-TWO"), "1");
    EXPECT_TRUE(h.has("empty"));
    EXPECT_EQ(h.get("empty"), "");
    EXPECT_FALSE(h.get("missing"));
    h.set("X-two", "3");
    EXPECT_EQ(listed(h), (std::vector<std::string>{"Accept=a", "X-Two=3", "Empty="}));
    h.set("New", "n");
    h.remove("ACCEPT");
    EXPECT_EQ(listed(h), (std::vector<std::string>{"X-Two=3", "Empty=", "New=n"}));
    h.clear();
    EXPECT_TRUE(h.empty());
    EXPECT_TRUE(listed(h).empty());
}

TEST(Headers, LengthsOfEverySize) {
    // One, two and three bytes of length, at and around each boundary.
    web::Headers h;
    std::vector<std::string> want;
    for (std::size_t n : {0u, 1u, 127u, 128u, 16383u, 16384u, 1u << 20}) {
        const std::string name(n % 200 + 1, 'n'), value(n, 'v');
        h.add(name, value);
        want.push_back(name + "=" + value);
    }
    EXPECT_EQ(listed(h), want);
    EXPECT_EQ(h.value(std::string(128 % 200 + 1, 'N')).size(), 128u);
}

TEST(Headers, SetAndRemoveInPlaceAroundOtherFields) {
    // A value replaced by one whose length takes more or fewer bytes, with
    // later fields of the name and fields before and after it.
    const std::size_t sizes[] = {0, 1, 127, 128, 16384};
    for (std::size_t from : sizes)
        for (std::size_t to : sizes) {
            web::Headers h;
            h.add("Before", "b");
            h.add("Field", std::string(from, 'f'));
            h.add("Middle", "m");
            h.add("FIELD", "second");
            h.add("After", std::string(from, 'a'));
            h.set("field", std::string(to, 't'));
            EXPECT_EQ(listed(h), (std::vector<std::string>{"Before=b", "Field=" + std::string(to, 't'), "Middle=m",
                                                           "After=" + std::string(from, 'a')}))
                << from << " -> " << to;
            h.add("middle", "again");
            h.remove("MIDDLE");
            EXPECT_EQ(listed(h), (std::vector<std::string>{"Before=b", "Field=" + std::string(to, 't'),
                                                           "After=" + std::string(from, 'a')}));
        }
    // A value taken from the map itself, from a field that the set removes.
    web::Headers h;
    h.add("A", "1");
    h.add("a", "from the second");
    const auto second = *++h.fields().begin();
    h.set("A", second.second);
    EXPECT_EQ(listed(h), (std::vector<std::string>{"A=from the second"}));
}
