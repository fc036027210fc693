/*
 * Makes throwaway certificates by running the openssl command, then talks to a local server over
 * TLS that is verified against them. The certificates and the client context are each built on
 * first use and then shared; the context asks for the certificates itself, so callers need no
 * set-up order. A TlsClient connects and shakes hands in its constructor, and a failure there
 * shows up later as false from send() and empty strings from the reads.
 */
#include "support/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testing_support {

namespace {

// In-process servers serve on detached threads until the program ends: the
// library must not tear itself down under them at exit. Before any other call.
[[maybe_unused]] const int noTeardownAtExit = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);

TestCertificates* makeCertificates() {
    // Never deleted, so references to it hold until the program ends.
    auto* c = new TestCertificates;
    const std::string d = c->dir.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps are joined by &&, so one failure fails the whole script and leaves the paths
    // empty. With -nodes the keys have no passphrase to prompt for. The other key is on the same
    // curve as the server's, so the two differ in value, not in type.
    const std::string script =
        "cd " + shellQuote(d) + " && openssl req -x509" + ec +
        " -days 3 -subj '/CN=brimlet test CA' -keyout ca.key -out ca.pem"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&"
        " openssl req" + ec + " -subj /CN=127.0.0.1 -keyout key.pem -out server.csr &&"
        " printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\nbasicConstraints=CA:FALSE\\n'"
        " > server.ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3"
        " -extfile server.ext -out leaf.pem && cat leaf.pem ca.pem > cert.pem &&"
        " openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.pem && chmod 600 key.pem other.pem";
    if (run("(" + script + ") >/dev/null 2>&1").status != 0) return c;
    c->ca = d + "/ca.pem";
    c->cert = d + "/cert.pem";
    c->key = d + "/key.pem";
    c->otherKey = d + "/other.pem";
    return c;
}

SSL_CTX* clientContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(c, testCertificates().ca.c_str(), nullptr);
        return c;
    }();
    return ctx;
}

} // namespace

const TestCertificates& testCertificates() {
    static const TestCertificates* c = makeCertificates();
    return *c;
}

TlsClient::TlsClient(int port) {
    // A write to a connection the server has closed fails; a SIGPIPE would
    // end the test program and leave its server running.
    static const bool pipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeIgnored;
    fd_ = connectLoopback(port);
    if (fd_ < 0) return;
    // Set before the handshake, so that a silent server cannot block SSL_connect for good.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(clientContext());
    SSL_set_fd(ssl, fd_);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) {
        // fd_ stays open for the destructor to close; ssl_ stays null, which the other methods
        // test.
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    ssl_ = ssl;
}

TlsClient::~TlsClient() {
    // SSL_set_fd leaves the socket to its caller, so SSL_free does not close it.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

bool TlsClient::send(std::string_view bytes) {
    std::size_t sent = 0;
    return ssl_ && (bytes.empty() || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent) == 1);
}

std::string TlsClient::readAll() {
    std::string out;
    char buf[65536];
    std::size_t got = 0;
    while (ssl_ && SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) out.append(buf, got);
    // The error queue belongs to the thread, so an entry left here could mislead SSL_get_error on
    // another connection.
    ERR_clear_error();
    return out;
}

std::string TlsClient::readAnswer() {
    std::string out;
    char buf[65536];
    std::size_t got = 0;
    for (;;) {
        // With the blank line found at 40 and a Content-Length of 2, the answer is complete at 40
        // + 4 + 2 = 46 bytes. Without that header the length counts as 0, and a read that fails
        // first returns what has come so far.
        auto end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto rs = parseResponses(out.substr(0, end + 4), true);
            std::size_t length = 0;
            if (!rs.empty())
                if (auto v = rs.front().header("Content-Length")) length = std::stoul(*v);
            if (out.size() >= end + 4 + length) return out;
        }
        if (!ssl_ || SSL_read_ex(ssl_, buf, sizeof buf, &got) != 1) break;
        out.append(buf, got);
    }
    ERR_clear_error();
    return out;
}

std::string tlsExchange(int port, std::string_view bytes) {
    TlsClient c(port);
    if (!c.send(bytes)) return {};
    return c.readAll();
}

std::string curlTls() { return "curl -sS --cacert " + shellQuote(testCertificates().ca) + " "; }

} // namespace testing_support
