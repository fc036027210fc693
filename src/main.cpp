// brimlet: receives files over the local network into one drop directory.
// Configured by the environment alone; see the README.

#include "config.hpp"
#include "free_names.hpp"
#include "handlers.hpp"
#include "qrcode.hpp"
#include "token.hpp"
#include "upload_progress.hpp"
#include "web/base/logger.hpp"
#include "web/base/paths.hpp"
#include "web/http/server.hpp"
#include "web/net/tls.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

// Shows a URL on standard output for a phone to scan: its QR code, and the
// line under it (alone when there is no code).
void showUrl(const std::string& url, const std::string& line) {
    const auto code = terminalQrCode(url);
    const std::string text = (code ? *code : std::string()) + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main() {
    // A setting that cannot be used stops the start before anything is made.
    const auto sendPage = sendPageSetting(env("SEND_PAGE", ""));
    if (!sendPage) {
        web::logLine(sendPage.error());
        return 1;
    }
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

    // On a terminal, a live line per upload in flight; services and pipes
    // get nothing, and the uploads are read as without it.
    const bool terminal = ::isatty(STDOUT_FILENO);
    std::unique_ptr<TerminalProgress> progress;
    if (terminal) progress = std::make_unique<TerminalProgress>(STDOUT_FILENO);
    web::Router mux = routes(dropDir, authToken, RouteOptions{*sendPage, progress.get()});
    web::Server server([mux = std::move(mux)](web::ResponseWriter& w, web::Request& r) { mux.serve(w, r); });
    if (https) server.setStreamMaker(web::tlsStreams(tls.context));
    if (auto listening = server.listen(host + ":" + port); !listening) {
        web::logLine(listening.error());
        return 1;
    }
    // On a terminal, an address for phones: the send page's with the token,
    // or the listing's; services and pipes get nothing. The port is the one
    // bound (PORT may be 0 or a name); an address of every interface is
    // shown as the one a phone can reach.
    if (terminal) {
        const std::string base = (https ? "https://" : "http://") + (isAnyAddress(host) ? lan : host) + ":" +
                                 std::to_string(server.port());
        if (*sendPage)
            showUrl(sendPageUrl(base, authToken),
                    base + "/send  (this code holds the token: whoever scans it can send files)");
        else
            showUrl(base + "/files", base + "/files");
        web::setLogOverlay(progress.get());
    }
    // The free-name search's read of a large drop directory is made at
    // start, in the background, rather than by the first upload of a name.
    server.setOnServing([&dropDir] { prefetchFreeNamesInBackground(dropDir); });
    web::logLine(server.serve());
    web::setLogOverlay(nullptr);
    return 1;
}
