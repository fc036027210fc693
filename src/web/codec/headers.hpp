// A header map: field names compare without regard to letter case, values
// keep their order, and a name may occur more than once.
//
// The fields are kept in one string, each as its name's length, its value's
// length (both as base-128 numbers, one byte below 128) and the bytes of
// both: a head of many tiny fields costs about its own size, not a pair of
// strings per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace web {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
public:
    using Field = std::pair<std::string, std::string>;
    using FieldView = std::pair<std::string_view, std::string_view>;

    // The fields in order, as views valid until the map changes.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FieldView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = FieldView;

        Iterator() = default;
        FieldView operator*() const { return field_; }
        Iterator& operator++() {
            load(next_);
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator& o) const { return at_ == o.at_; }

    private:
        friend class Headers;
        Iterator(std::string_view data, std::size_t at) : data_(data) { load(at); }
        void load(std::size_t at);

        std::string_view data_;
        std::size_t at_ = 0;   // where this field's record begins
        std::size_t next_ = 0; // where the next one begins
        FieldView field_;
    };
    struct Range {
        Iterator b, e;
        Iterator begin() const { return b; }
        Iterator end() const { return e; }
    };

    // The first value of the field, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    // The first value, or "" when the field is absent.
    std::string_view value(std::string_view name) const;
    bool has(std::string_view name) const;
    // Replaces every value of the field with one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void clear() {
        data_.clear();
        lengths_ = 0;
    }
    bool empty() const { return data_.empty(); }
    // Room for fields of this many bytes in all as they stand in a head
    // (name, colon, value, line end): adding them then moves nothing.
    void reserve(std::size_t headBytes) { data_.reserve(headBytes); }

    Range fields() const { return {Iterator(data_, 0), Iterator(data_, data_.size())}; }
    // The bytes the map holds (for the accounting of memory).
    std::size_t capacity() const { return data_.capacity(); }

private:
    static std::uint64_t lengthBit(std::size_t n) { return std::uint64_t(1) << (n < 63 ? n : 63); }

    std::string data_;
    // A bit for each length of name ever added (63 for all longer ones):
    // a lookup of a name whose length no field has is over at once, however
    // many fields there are. Every record written sets its bit.
    std::uint64_t lengths_ = 0;
};

} // namespace web
