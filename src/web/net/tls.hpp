// HTTPS: the connection's stream as TLS over the socket (OpenSSL), made by
// a stream maker the server calls for each new connection. TLS 1.2 and 1.3
// with the library's default ciphers, no renegotiation, no compression.
//
// Files go by kernel TLS (SSL_sendfile) when the kernel took the
// connection's keys, else they are read into a buffer of the connection's
// and written through SSL_write. A client that speaks plain HTTP to the port
// gets a short 400 telling it to use https, and the connection closes.
#pragma once

#include "web/net/stream.hpp"

#include <expected>
#include <memory>
#include <string>

namespace web {

class TlsContext;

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

// Serves each connection over TLS with the context. The handshake must be
// done within limits.headTime; a client that stalls or fails it is closed.
StreamMaker tlsStreams(std::shared_ptr<TlsContext> context);

} // namespace web
