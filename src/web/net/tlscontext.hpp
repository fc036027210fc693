// The server's TLS context: the certificate (and its chain) and the private
// key, read from PEM files and checked as a pair. TLS 1.2 and 1.3 with the
// library's default ciphers, no renegotiation, no compression, no session
// cache.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <string>

namespace web {

class TlsContext {
public:
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

struct TlsFailure {
    bool key = false; // the key file is at fault (else the certificate file)
    std::string text; // "open PATH: reason", "PATH: no PEM certificate in it", ...
};

struct TlsSetup {
    std::shared_ptr<TlsContext> context;
    bool keyExposed = false; // the key file is readable by group or others
};

// Reads the certificate file (PEM: the certificate, then any chain) and the
// key file (a PEM private key), each once, and checks that they form a pair.
// The key's bytes are wiped from memory once parsed. Without kernelTls,
// files always go through the buffer (to test that path where the kernel
// could encrypt).
std::expected<TlsSetup, TlsFailure> loadTls(const std::string& certPath, const std::string& keyPath,
                                            bool kernelTls = true);

// Whether this kernel can take TLS keys (the "tls" upper-layer protocol), so
// that files go by SSL_sendfile.
bool kernelTlsAvailable();

} // namespace web
