// GET /send: the built-in page, with headers that keep it to itself.
#include "send_page.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace {

// "'sha256-BASE64'" of the bytes, the form a policy names inline content by.
std::string hashSource(std::string_view content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, int(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), std::size_t(n)) + "'";
}

// The hashes of the content of every element written exactly "<tag>...</tag>"
// (the page's own form: no attributes), separated by blanks.
std::string hashesOf(std::string_view html, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    std::string out;
    for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
        const std::size_t from = at + open.size();
        const std::size_t to = html.find(close, from);
        if (to == std::string_view::npos) break;
        if (!out.empty()) out.push_back(' ');
        out += hashSource(html.substr(from, to - from));
        at = to + close.size();
    }
    return out.empty() ? "'none'" : out;
}

} // namespace

std::string contentSecurityPolicy(std::string_view html) {
    return "default-src 'none'; script-src " + hashesOf(html, "script") + "; style-src " + hashesOf(html, "style") +
           "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

web::Handler handleSendPage() {
    // The policy is worked out once, at start.
    auto policy = std::make_shared<const std::string>(contentSecurityPolicy(sendPageHtml()));
    return [policy](web::ResponseWriter& w, web::Request&) {
        const std::string_view page = sendPageHtml();
        auto& h = w.header();
        h.set("Content-Type", "text/html; charset=utf-8");
        h.set("Content-Length", std::to_string(page.size()));
        h.set("Cache-Control", "no-store");
        h.set("Referrer-Policy", "no-referrer");
        h.set("X-Content-Type-Options", "nosniff");
        h.set("Content-Security-Policy", *policy);
        w.write(page);
    };
}
