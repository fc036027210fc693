#include "http/protocol/headers.hpp"

#include <algorithm>

namespace web {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
} // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (equalsIgnoreCase(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::string_view Headers::value(std::string_view name) const { return get(name).value_or(std::string_view{}); }

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
    if (it == fields_.end()) {
        add(name, value);
        return;
    }
    it->second.assign(value);
    fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                  fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

} // namespace web
