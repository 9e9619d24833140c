// Debian's civetweb 1.15 loads OpenSSL at run time, by dlopen("libssl.so")
// and dlsym, and calls SSL_get_peer_certificate on every TLS connection.
// OpenSSL 3 has no such symbol (the header maps the name to
// SSL_get1_peer_certificate), so the pointer civetweb finds is null and
// the first HTTPS request would crash ptzd.
//
// ptzd therefore carries the soname "libssl.so" (see CMakeLists.txt):
// the dynamic loader hands civetweb's dlopen("libssl.so") the program
// itself, whose symbols and dependencies (the real libssl.so.3 and
// libcrypto.so.3) then answer civetweb's dlsym, this function included.
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate
extern "C" X509* SSL_get_peer_certificate(const SSL* ssl);

// OpenSSL 1.1's SSL_get_peer_certificate took a reference, as
// SSL_get1_peer_certificate does.
extern "C" X509* SSL_get_peer_certificate(const SSL* ssl) { return SSL_get1_peer_certificate(ssl); }
