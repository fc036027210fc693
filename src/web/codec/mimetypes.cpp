/*
 * Maps file-name extensions to content types through two hash maps filled by the same calls, one
 * keyed by the extension as written and one by its lower-case form. The constructor loads the
 * optional file first and the compiled-in entries after it, so replacement settles which one wins.
 * Lookups try the exact key before the folded one.
 */
#include "web/codec/mimetypes.hpp"

#include <fstream>

namespace web {

namespace {

struct Entry {
    std::string_view ext;
    std::string_view type;
};

constexpr Entry kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

} // namespace

// The last call for a key wins, so the order of calls is the precedence. In lower_, ".PDF" and
// ".pdf" share one key.
void MimeTable::add(std::string_view ext, std::string_view type) {
    exact_.insert_or_assign(std::string(ext), std::string(type));
    lower_.insert_or_assign(lowerAscii(ext), std::string(type));
}

MimeTable::MimeTable(const std::string& mimeTypesPath) {
    if (!mimeTypesPath.empty()) {
        // Read line by line; a later line wins over an earlier one.
        std::ifstream in(mimeTypesPath);
        std::string line;
        while (std::getline(in, line)) {
            std::string_view rest = line;
            // Takes the next blank-separated word off rest; an empty result means that the line is
            // used up.
            auto field = [&]() {
                while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
                std::size_t n = 0;
                while (n < rest.size() && !isBlank(rest[n])) ++n;
                std::string_view f = rest.substr(0, n);
                rest.remove_prefix(n);
                return f;
            };
            std::string_view type = field();
            if (type.empty() || type.front() == '#') continue;
            auto slash = type.find('/');
            // Skips a type with no slash, or with nothing before or after the first one: "text",
            // "/x" and "text/".
            if (slash == 0 || slash == std::string_view::npos || slash + 1 == type.size()) continue;
            std::string full = lowerAscii(type);
            if (full.starts_with("text/") && full.find("charset=") == std::string::npos) full += "; charset=utf-8";
            // The file writes extensions without the dot that the lookup keys carry. A word
            // starting with "#" ends the list.
            for (std::string_view ext = field(); !ext.empty() && ext.front() != '#'; ext = field())
                add("." + std::string(ext), full);
        }
    }
    for (const auto& e : kBuiltin) add(e.ext, e.type);
}

// The view returned points into the table's own string and lives no longer than the table.
std::string_view MimeTable::lookup(std::string_view ext) const {
    if (ext.empty()) return {};
    if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
    if (auto it = lower_.find(lowerAscii(ext)); it != lower_.end()) return it->second;
    return {};
}

const MimeTable& hostMimeTable() {
    static const MimeTable table("/etc/mime.types");
    return table;
}

std::string_view typeByExtension(std::string_view ext) { return hostMimeTable().lookup(ext); }

} // namespace web
