#include "web/codec/headers.hpp"

#include <cstring>

namespace web {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Writes n as a base-128 number at p; returns the end.
char* putLength(char* p, std::size_t n) {
    while (n >= 0x80) {
        *p++ = char(0x80 | (n & 0x7F));
        n >>= 7;
    }
    *p++ = char(n);
    return p;
}

// One field's record at the end of out: both lengths, then the bytes.
void appendRecord(std::string& out, std::string_view name, std::string_view value) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 20 + name.size() + value.size(), [&](char* p, std::size_t) {
        char* end = putLength(putLength(p + at, name.size()), value.size());
        std::memcpy(end, name.data(), name.size());
        std::memcpy(end + name.size(), value.data(), value.size());
        return std::size_t(end - p) + name.size() + value.size();
    });
}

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
    if (!(lengths_ & lengthBit(name.size()))) return std::nullopt;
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
    // others of that name go. Most often the name is new, or there once:
    // the map changes in place.
    auto inside = [this](std::string_view v) {
        return !v.empty() && v.data() >= data_.data() && v.data() < data_.data() + data_.size();
    };
    if (inside(name) || inside(value)) {
        // Views into this map, which changes below.
        const std::string n(name), v(value);
        set(n, v);
        return;
    }
    if (!(lengths_ & lengthBit(name.size()))) {
        add(name, value);
        return;
    }
    bool found = false;
    std::size_t valueAt = 0, oldLen = 0, lengthAt = 0, lengthBytes = 0;
    for (std::size_t at = 0; at < data_.size();) {
        std::size_t p = at;
        const std::size_t nameLen = readLength(data_, p);
        const std::size_t lenAt = p;
        const std::size_t valueLen = readLength(data_, p);
        const std::size_t next = p + nameLen + valueLen;
        if (nameLen == name.size() && equalsIgnoreCase(std::string_view(data_).substr(p, nameLen), name)) {
            if (found) {
                data_.erase(at, next - at); // a later field of the name
                continue;
            }
            found = true;
            lengthAt = lenAt;
            lengthBytes = p - lenAt;
            valueAt = p + nameLen;
            oldLen = valueLen;
        }
        at = next;
    }
    if (!found) {
        add(name, value);
        return;
    }
    // The value first, then its length in front of it.
    data_.replace(valueAt, oldLen, value.data(), value.size());
    char len[10];
    data_.replace(lengthAt, lengthBytes, len, std::size_t(putLength(len, value.size()) - len));
}

void Headers::add(std::string_view name, std::string_view value) {
    appendRecord(data_, name, value);
    lengths_ |= lengthBit(name.size());
}

void Headers::remove(std::string_view name) {
    if (!(lengths_ & lengthBit(name.size()))) return;
    for (std::size_t at = 0; at < data_.size();) {
        std::size_t p = at;
        const std::size_t nameLen = readLength(data_, p);
        const std::size_t valueLen = readLength(data_, p);
        const std::size_t next = p + nameLen + valueLen;
        if (nameLen == name.size() && equalsIgnoreCase(std::string_view(data_).substr(p, nameLen), name))
            data_.erase(at, next - at);
        else
            at = next;
    }
}

} // namespace web
