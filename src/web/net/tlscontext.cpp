/*
 * Builds the server-side OpenSSL context from a certificate file and a key file, and probes
 * whether the kernel takes TLS on a socket. loadTls drives the load: it makes the context, has
 * useCertificates put in the leaf and its chain, then reads the key file, passes its bytes to
 * useKey and checks the pair last. Failures come back as text, to which loadTls adds a flag
 * telling whether the key file is at fault.
 */
#include "web/net/tlscontext.hpp"

#include "web/base/errors.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web {

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

namespace {

// The library's reason for the last failure, in lower case.
std::string sslReason() {
    // The newest entry is the one reported, and the whole queue is then emptied: the queue belongs
    // to the thread, and a leftover entry would be taken for the reason of a later failure.
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    return lowerCase(r ? r : "unknown failure");
}

struct FileBytes {
    std::string bytes;
    mode_t mode = 0;
};

// The whole file, read once through one descriptor, with its mode.
std::expected<FileBytes, std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("open " + path + ": " + lowerReason(errno));
    FileBytes f;
    struct stat st{};
    if (::fstat(fd, &st) == 0) f.mode = st.st_mode;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first, since close may overwrite it.
            int err = errno;
            ::close(fd);
            OPENSSL_cleanse(f.bytes.data(), f.bytes.size());
            return std::unexpected("read " + path + ": " + lowerReason(err));
        }
        if (n == 0) break;
        f.bytes.append(buf, std::size_t(n));
        // Checked after each append, so exactly 1 MiB still passes and a source without end, such
        // as a device, stops soon after it. The limit also keeps the size within the int that
        // memoryBio casts to.
        if (f.bytes.size() > (1u << 20)) {
            ::close(fd);
            OPENSSL_cleanse(f.bytes.data(), f.bytes.size());
            return std::unexpected(path + ": larger than 1 MiB, not a PEM file");
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    return f;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the string's bytes in place and does not copy them, so the string must outlive it
// and stay unchanged while it is read.
Bio memoryBio(const std::string& bytes) { return Bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())), BIO_free); }

std::expected<void, std::string> useCertificates(SSL_CTX* ctx, const std::string& path) {
    auto file = readWhole(path);
    if (!file) return std::unexpected(file.error());
    Bio bio = memoryBio(file->bytes);
    X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
    if (!leaf) return std::unexpected(path + ": no PEM certificate in it (" + sslReason() + ")");
    // The context takes a reference of its own, so the leaf is freed here whether or not the call
    // succeeded.
    const int used = SSL_CTX_use_certificate(ctx, leaf);
    X509_free(leaf);
    if (used != 1) return std::unexpected(path + ": " + sslReason());
    // What follows the certificate is its chain, up to the end of the file.
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // Unlike the leaf's call, add0 takes over the caller's reference, but only on success;
        // after a failure the certificate is still ours to free.
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            return std::unexpected(path + ": " + sslReason());
        }
    }
    // The loop ends on null both at the end of the file and at a damaged certificate, and only the
    // error tells them apart. With a leaf and two chain certificates, the third read finds no
    // further start line: the ordinary end, whose error is cleared.
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)
        ERR_clear_error();
    else if (e)
        return std::unexpected(path + ": a certificate of the chain cannot be read (" + sslReason() + ")");
    return {};
}

std::string mismatch(const std::string& keyPath, const std::string& certPath) {
    return keyPath + ": the key does not match the certificate in " + certPath;
}

std::expected<void, std::string> useKey(SSL_CTX* ctx, FileBytes& file, const std::string& path,
                                        const std::string& certPath) {
    Bio bio = memoryBio(file.bytes);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    // The BIO points into the bytes, so it goes before they are wiped. The wipe comes before the
    // test of key, so that a failed parse wipes them too.
    bio.reset();
    OPENSSL_cleanse(file.bytes.data(), file.bytes.size());
    if (!key) return std::unexpected(path + ": no PEM private key in it (" + sslReason() + ")");
    const int used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (used != 1) {
        // OpenSSL compares the key with a certificate already in the context, so a mismatch can
        // show up here. The error is peeked at, not removed, because sslReason still needs it for
        // the other failures.
        const unsigned long e = ERR_peek_last_error();
        const int reason = ERR_GET_LIB(e) == ERR_LIB_X509 ? ERR_GET_REASON(e) : 0;
        if (reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH) {
            ERR_clear_error();
            return std::unexpected(mismatch(path, certPath));
        }
        return std::unexpected(path + ": " + sslReason());
    }
    return {};
}

} // namespace

std::expected<TlsSetup, TlsFailure> loadTls(const std::string& certPath, const std::string& keyPath,
                                            bool kernelTls) {
    // The process may end while loops still serve connections: the library
    // must not tear itself down under them at exit.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) return std::unexpected(TlsFailure{false, "tls: " + sslReason()});
    // The shared pointer owns the raw context from here on, so each early return below frees it.
    auto context = std::make_shared<TlsContext>(raw);
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    // With SSL_OP_IGNORE_UNEXPECTED_EOF, a peer that closes the socket without a TLS close alert
    // counts as an ordinary end, not as an error.
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (kernelTls) SSL_CTX_set_options(raw, SSL_OP_ENABLE_KTLS);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    // Resumption goes by tickets, which the server does not store: no cache
    // that clients could fill.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);

    // The certificate goes in before the key, as useKey counts on it to detect a mismatch.
    if (auto r = useCertificates(raw, certPath); !r) return std::unexpected(TlsFailure{false, r.error()});
    auto key = readWhole(keyPath);
    if (!key) return std::unexpected(TlsFailure{true, key.error()});
    // Mode 0640 sets the flag, 0600 does not. The flag only informs the caller: the load goes on
    // either way.
    TlsSetup setup{context, (key->mode & (S_IRGRP | S_IROTH)) != 0};
    if (auto r = useKey(raw, *key, keyPath, certPath); !r) return std::unexpected(TlsFailure{true, r.error()});
    // OpenSSL keeps certificates and keys in slots by key type, so an EC key beside an RSA
    // certificate may get through useKey uncompared. This check catches such a pair.
    if (SSL_CTX_check_private_key(raw) != 1) {
        ERR_clear_error();
        return std::unexpected(TlsFailure{true, mismatch(keyPath, certPath)});
    }
    return setup;
}

bool kernelTlsAvailable() {
    // A connection over loopback, made here, is asked to take the "tls"
    // layer: only the kernel's answer tells whether it can.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so bind picks a free one and getsockname writes it into the
    // address that connect then uses.
    socklen_t len = sizeof a;
    bool ok = false;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd, 1) == 0 &&
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the connection from the listen backlog, so one thread can connect
        // first and accept afterwards without blocking itself.
        if (cfd >= 0 && ::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (afd >= 0) {
                // The kernel attaches this layer only to an established connection, hence the
                // whole pair of sockets. No keys are set; the name alone is enough for an answer.
                ok = ::setsockopt(afd, SOL_TCP, TCP_ULP, "tls", sizeof "tls") == 0;
                ::close(afd);
            }
        }
        if (cfd >= 0) ::close(cfd);
    }
    ::close(lfd);
    return ok;
}

} // namespace web
