// HTTPS test helpers: a test CA with a server certificate for 127.0.0.1,
// made with the openssl command, and a TLS client over a blocking socket.
#pragma once

#include "support/testing.hpp"

#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace testing_support {

struct TestCertificates {
    TempDir dir;
    std::string ca;       // the CA's certificate, which clients trust
    std::string cert;     // the server's certificate for 127.0.0.1 and localhost, then the CA's (its chain)
    std::string key;      // its key, mode 0600
    std::string otherKey; // a key of no certificate here
};
// Made once per test program; empty paths when the openssl command failed.
const TestCertificates& testCertificates();

// A connection to 127.0.0.1:port that trusts only the test CA and checks
// the name 127.0.0.1; ok() once the handshake is done.
class TlsClient {
public:
    explicit TlsClient(int port);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool ok() const { return ssl_ != nullptr; }
    bool send(std::string_view bytes);
    // Reads until the server closes (or 10 s pass without a byte).
    std::string readAll();
    // Reads one answer that carries a Content-Length.
    std::string readAnswer();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

// Sends the bytes over a new TLS connection and reads until the server closes.
std::string tlsExchange(int port, std::string_view bytes);

// The curl command line start that trusts the test CA.
std::string curlTls();

} // namespace testing_support
