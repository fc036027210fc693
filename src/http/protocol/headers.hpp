// A header map: field names compare without regard to letter case, values
// keep their order, and a name may occur more than once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the field, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    // The first value, or "" when the field is absent.
    std::string_view value(std::string_view name) const;
    bool has(std::string_view name) const;
    // Replaces every value of the field with one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void clear() { fields_.clear(); }

    const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

} // namespace web
