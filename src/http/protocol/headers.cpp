/*
 * Keeps header fields packed in one string: for each field the name's length, the value's length,
 * then the bytes of both. Lookups walk the string from the front, stepping by the two lengths.
 * Changes either append a field or build a new string and swap it in, so a view got from a lookup
 * must not be used after a change.
 */
#include "http/protocol/headers.hpp"

namespace web {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Seven bits a byte, lowest first, the high bit set on all but the last: 300 becomes 0xAC 0x02,
// and 5 stays one byte.
void appendLength(std::string& out, std::size_t n) {
    while (n >= 0x80) {
        out.push_back(char(0x80 | (n & 0x7F)));
        n >>= 7;
    }
    out.push_back(char(n));
}

// Undoes appendLength and leaves at just past the length. On entry at must stand where a length
// begins: only a byte below 0x80 ends the loop.
std::size_t readLength(std::string_view data, std::size_t& at) {
    std::size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(data[at++]);
        n |= std::size_t(b & 0x7F) << shift;
        if (b < 0x80) return n;
    }
}

} // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void Headers::Iterator::load(std::size_t at) {
    at_ = at;
    if (at >= data_.size()) {
        // Every position past the data becomes the same end position; field_ and next_ keep what
        // they held.
        at_ = data_.size();
        return;
    }
    std::size_t p = at;
    const std::size_t nameLen = readLength(data_, p);
    const std::size_t valueLen = readLength(data_, p);
    field_ = {data_.substr(p, nameLen), data_.substr(p + nameLen, valueLen)};
    next_ = p + nameLen + valueLen;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    // Names of another length are stepped over without a look at their bytes.
    const std::string_view data(data_);
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t nameLen = readLength(data, at);
        const std::size_t valueLen = readLength(data, at);
        if (nameLen == name.size() && equalsIgnoreCase(data.substr(at, nameLen), name))
            return data.substr(at + nameLen, valueLen);
        at += nameLen + valueLen;
    }
    return std::nullopt;
}

std::string_view Headers::value(std::string_view name) const { return get(name).value_or(std::string_view{}); }

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
    // The first field of the name keeps its place with the new value; the
    // others of that name go.
    std::string out;
    // The 4 is room for two lengths of up to two bytes each, for when add() appends the field.
    out.reserve(data_.size() + value.size() + name.size() + 4);
    bool placed = false;
    for (const auto& [k, v] : fields()) {
        const bool same = equalsIgnoreCase(k, name);
        if (same && placed) continue;
        appendLength(out, k.size());
        appendLength(out, same ? value.size() : v.size());
        out.append(k).append(same ? value : v);
        placed = placed || same;
    }
    data_.swap(out);
    // After the swap, or the new field would go with the old string.
    if (!placed) add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    appendLength(data_, name.size());
    appendLength(data_, value.size());
    data_.append(name).append(value);
}

void Headers::remove(std::string_view name) {
    if (!has(name)) return;
    std::string out;
    out.reserve(data_.size());
    for (const auto& [k, v] : fields()) {
        if (equalsIgnoreCase(k, name)) continue;
        appendLength(out, k.size());
        appendLength(out, v.size());
        out.append(k).append(v);
    }
    data_.swap(out);
}

} // namespace web
