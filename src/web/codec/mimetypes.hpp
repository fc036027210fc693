// Content types by file-name extension: a built-in table, extended from the
// host's MIME database (/etc/mime.types) when there is one.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

class MimeTable {
public:
    // The built-in table, extended by the entries of a mime.types file
    // ("type ext ext ..." lines, "#" comments) when the path is given and can
    // be read. The built-in entries win over the file's; text types from the
    // file get "; charset=utf-8" when they name no charset.
    explicit MimeTable(const std::string& mimeTypesPath = {});

    // The type of an extension with its leading dot (".pdf"), looked up as it
    // is and then in lower case; "" when unknown.
    std::string_view lookup(std::string_view ext) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    // Sets the type of an extension, replacing an earlier one.
    void add(std::string_view ext, std::string_view type);

    Map exact_;
    Map lower_; // keyed by the lower-case extension
};

// The table of this host, built once on first use (thread-safe).
const MimeTable& hostMimeTable();
// hostMimeTable().lookup(ext).
std::string_view typeByExtension(std::string_view ext);

} // namespace web
