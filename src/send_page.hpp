// The send page (GET /send, with SEND_PAGE=1): one self-contained HTML
// document, written in src/send_page.html and built into the binary, from
// which a phone's browser sends files to POST /upload.
#pragma once

#include "web/http/router.hpp"

#include <string>
#include <string_view>

// The page's bytes as built in (generated from src/send_page.html).
std::string_view sendPageHtml();

// The Content-Security-Policy of a page: nothing from anywhere but each of
// its inline <style> and <script> elements, by their content's sha256, and
// connections to its own origin.
std::string contentSecurityPolicy(std::string_view html);

// GET /send: the page with its policy, never cached, no referrer.
web::Handler handleSendPage();
