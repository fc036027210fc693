// The text of a response's head.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace web {

// The head's text, built on the stack; a head longer than the room spills
// into a string.
class HeadText {
public:
    HeadText& append(std::string_view s) {
        if (!spill_.empty() || used_ + s.size() > sizeof room_) {
            if (spill_.empty()) spill_.assign(room_, used_);
            spill_.append(s);
        } else {
            std::memcpy(room_ + used_, s.data(), s.size());
            used_ += s.size();
        }
        return *this;
    }
    HeadText& number(std::uint64_t n) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
        (void)ec;
        return append(std::string_view(buf, std::size_t(end - buf)));
    }
    std::string_view view() const { return spill_.empty() ? std::string_view(room_, used_) : spill_; }

private:
    char room_[1024];
    std::size_t used_ = 0;
    std::string spill_;
};

} // namespace web
