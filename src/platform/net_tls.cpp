// The TLS half of the connection layer, over OpenSSL. Every connection gets a fresh context and
// session: TLS 1.2 to 1.3, no session cache, no tickets, no ALPN, no client certificate. With
// verification on, the chain must lead to one of the compiled-in anchors (or an anchor a test
// added) and the leaf must be valid now for the server name; with it off, any certificate is
// accepted. Records travel through a socket BIO of our own, so sends never raise SIGPIPE and a
// receive or send time-out can be told apart from other failures.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "platform/net_tls_testing.hpp"

namespace tuvo::platform {

extern const unsigned char kTrustAnchorBundle[];
extern const size_t kTrustAnchorBundleSize;

struct TlsSession {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  bool timed_out = false;  // the last socket operation hit the time-out
};

void tls_discard(TlsSession* session) noexcept;

namespace {

// The ten schemes offered when verification is off, in this order.
constexpr const char* kAcceptAnySignatureSchemes =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519";

struct AnchorSet {
  std::mutex lock;
  bool loaded = false;
  std::vector<X509*> anchors;
};

AnchorSet& anchor_set() {
  static AnchorSet* set = new AnchorSet();  // lives for the process: sessions may share it
  return *set;
}

void read_pem_certificates(const void* data, size_t size, std::vector<X509*>* out) {
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
  if (!bio) return;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;
    out->push_back(cert);
  }
  ERR_clear_error();  // the end of the bundle reads as a "no start line" error
  BIO_free(bio);
}

// A fresh store holding every anchor; nullptr when it cannot be built.
X509_STORE* new_anchor_store() {
  AnchorSet& set = anchor_set();
  std::lock_guard<std::mutex> guard(set.lock);
  if (!set.loaded) {
    read_pem_certificates(kTrustAnchorBundle, kTrustAnchorBundleSize, &set.anchors);
    set.loaded = true;
  }
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  for (X509* cert : set.anchors) {
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();  // a duplicate is harmless
  }
  return store;
}

// The socket BIO: plain send/recv on the connection's descriptor.
int bio_write(BIO* bio, const char* data, int length) {
  auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
  if (length <= 0) return 0;
  for (;;) {
    ssize_t n = ::send(session->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    session->timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
    return -1;
  }
}

int bio_read(BIO* bio, char* data, int length) {
  auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
  if (length <= 0) return 0;
  for (;;) {
    ssize_t n = ::recv(session->fd, data, static_cast<size_t>(length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    session->timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
    return -1;
  }
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tuvo socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

bool is_ip_address(const std::string& host) {
  unsigned char buffer[16];
  if (host.size() <= 15 && ::inet_pton(AF_INET, host.c_str(), buffer) == 1) return true;
  return ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// One failure, mapped to its flag, with the session torn down and the socket closed.
NetFailure fail(NetConnection& connection, TlsSession* session, bool timed_out) {
  ERR_clear_error();
  tls_discard(session);
  connection.tls = nullptr;
  net_close_connection(connection);
  return NetFailure{!timed_out};
}

}  // namespace

bool is_tls_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  bool last_all_digits = true;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const size_t length = end - start;
    if (length == 0 || length > 63) return false;
    last_all_digits = true;
    for (size_t i = start; i < end; ++i) {
      const char c = name[i];
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      if (!digit) last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

void tls_add_test_anchor(std::string_view pem) {
  std::vector<X509*> certs;
  read_pem_certificates(pem.data(), pem.size(), &certs);
  AnchorSet& set = anchor_set();
  std::lock_guard<std::mutex> guard(set.lock);
  if (!set.loaded) {
    read_pem_certificates(kTrustAnchorBundle, kTrustAnchorBundleSize, &set.anchors);
    set.loaded = true;
  }
  set.anchors.insert(set.anchors.end(), certs.begin(), certs.end());
}

size_t tls_anchor_count() {
  X509_STORE* store = new_anchor_store();
  if (!store) return 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  const size_t count = objects ? static_cast<size_t>(sk_X509_OBJECT_num(objects)) : 0;
  X509_STORE_free(store);
  return count;
}

Expected<bool, NetFailure> tls_connect(NetConnection& connection, std::string_view host,
                                       bool verify) {
  auto* session = new TlsSession();
  session->fd = connection.fd;
  session->ctx = SSL_CTX_new(TLS_client_method());
  if (!session->ctx) return unexpected(fail(connection, session, false));
  SSL_CTX* ctx = session->ctx;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return unexpected(fail(connection, session, false));
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_clear_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (verify) {
    X509_STORE* store = new_anchor_store();
    if (!store) return unexpected(fail(connection, session, false));
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set1_sigalgs_list(ctx, kAcceptAnySignatureSchemes) != 1) {
      return unexpected(fail(connection, session, false));
    }
  }

  const std::string name(host);
  const bool dns = name.find('\0') == std::string::npos && is_tls_dns_name(name);
  if (!dns && (name.find('\0') != std::string::npos || !is_ip_address(name))) {
    return unexpected(fail(connection, session, false));
  }

  session->ssl = SSL_new(ctx);
  if (!session->ssl) return unexpected(fail(connection, session, false));
  SSL* ssl = session->ssl;
  if (dns) {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return unexpected(fail(connection, session, false));
    }
  }
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int set = dns ? SSL_set1_host(ssl, name.c_str())
                        : X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    if (set != 1) return unexpected(fail(connection, session, false));
  }
  BIO_METHOD* method = socket_bio_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return unexpected(fail(connection, session, false));
  BIO_set_data(bio, session);
  SSL_set_bio(ssl, bio, bio);

  session->timed_out = false;
  if (SSL_connect(ssl) != 1) return unexpected(fail(connection, session, session->timed_out));
  connection.tls = session;
  return true;
}

Expected<bool, NetFailure> tls_write_all(TlsSession& session, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t piece = bytes.size() - done;
    if (piece > INT_MAX) piece = INT_MAX;
    size_t written = 0;
    session.timed_out = false;
    if (SSL_write_ex(session.ssl, bytes.data() + done, piece, &written) != 1) {
      ERR_clear_error();
      return unexpected(NetFailure{!session.timed_out});
    }
    done += written;
  }
  return true;
}

Expected<size_t, NetFailure> tls_read(TlsSession& session, void* buffer, size_t capacity) {
  if (capacity == 0) return size_t{0};
  size_t got = 0;
  session.timed_out = false;
  if (SSL_read_ex(session.ssl, buffer, capacity, &got) == 1) return got;
  const int reason = SSL_get_error(session.ssl, 0);
  ERR_clear_error();
  if (reason == SSL_ERROR_ZERO_RETURN) return size_t{0};  // the peer's closure alert
  return unexpected(NetFailure{!session.timed_out});
}

void tls_discard(TlsSession* session) noexcept {
  if (!session) return;
  if (session->ssl) SSL_free(session->ssl);  // frees the BIO too; no closure alert is sent
  if (session->ctx) SSL_CTX_free(session->ctx);
  delete session;
}

}  // namespace tuvo::platform
