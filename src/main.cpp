// brimlet: receives files over the local network into one drop directory.
// Configured by the environment alone; see the README.

#include "config.hpp"
#include "free_names.hpp"
#include "handlers.hpp"
#include "http/io/logger.hpp"
#include "http/files/paths.hpp"
#include "http/io/server.hpp"
#include "qrcode.hpp"
#include "token.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Shows a URL on standard output for a phone to scan: its QR code, the URL
// in text under it (alone when it has no code).
void showUrl(const std::string& url) {
    const auto code = terminalQrCode(url);
    const std::string text = (code ? *code : std::string()) + url + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main() {
    const std::string home = env("HOME", "");
    const std::string cfgDir = web::joinPath(home, ".kelpwick");
    makeDirs(cfgDir);
    const std::string cfgPath = web::joinPath(cfgDir, "brimlet.env");
    const std::string defaultDrop = web::joinPath(home, "Drops");
    const std::string dropDir = env("DROP_DIR", defaultDrop);
    const std::string port = env("PORT", "8787");
    const std::string lan = lanAddress();
    const std::string host = env("HOST", lan);
    std::string authToken = env("AUTH_TOKEN", "");
    if (authToken.empty()) authToken = loadOrGenerateToken(cfgPath);
    const std::string tlsCert = env("TLS_CERT", "");
    const std::string tlsKey = env("TLS_KEY", "");
    const bool https = !tlsCert.empty() || !tlsKey.empty();
    web::TlsSetup tls;
    if (https) {
        auto loaded = loadTlsFiles(tlsCert, tlsKey);
        if (!loaded) {
            web::logLine(loaded.error());
            return 1;
        }
        tls = *loaded;
    }
    makeDirs(dropDir);

    web::logLine("drop dir: " + dropDir);
    web::logLine((https ? "listening on https://" : "listening on http://") + host + ":" + port);
    if (https) {
        if (tls.keyExposed) web::logLine("TLS_KEY: " + tlsKey + " is readable by group or others; chmod 600 it");
        web::logLine(tlsSendPath());
    }

    web::Router mux = routes(dropDir, authToken);
    web::Server server([mux = std::move(mux)](web::ResponseWriter& w, web::Request& r) { mux.serve(w, r); });
    if (https) server.setStreamMaker(web::tlsStreams(tls.context));
    if (auto listening = server.listen(host + ":" + port); !listening) {
        web::logLine(listening.error());
        return 1;
    }
    // On a terminal, the listing's address for phones; services and pipes
    // get nothing. The port is the one bound (PORT may be 0 or a name).
    if (::isatty(STDOUT_FILENO))
        showUrl((https ? "https://" : "http://") + host + ":" + std::to_string(server.port()) + "/files");
    // The free-name search's read of a large drop directory is made at
    // start, in the background, rather than by the first upload of a name.
    server.setOnServing([&dropDir] { prefetchFreeNamesInBackground(dropDir); });
    web::logLine(server.serve());
    return 1;
}
