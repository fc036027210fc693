// HTTPS: the connection's stream as TLS over the socket (OpenSSL), made by
// a stream maker the server calls for each new connection, with the context
// of tlscontext.hpp.
//
// Files go by kernel TLS (SSL_sendfile) when the kernel took the
// connection's keys, else they are read into a buffer of the connection's
// and written through SSL_write. A client that speaks plain HTTP to the port
// gets a short 400 telling it to use https, and the connection closes.
#pragma once

#include "web/net/stream.hpp"

#include <memory>

namespace web {

class TlsContext;

// Serves each connection over TLS with the context. The handshake must be
// done within limits.headTime; a client that stalls or fails it is closed.
StreamMaker tlsStreams(std::shared_ptr<TlsContext> context);

} // namespace web
