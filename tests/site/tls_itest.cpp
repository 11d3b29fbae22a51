// The site client's certificate checks against a real TLS server on
// loopback: certificates made in memory per run, one server per certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>

#include "lib/site/http_client.h"
#include "lib/util/error.h"
#include "tests/support/test_env.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A deleter made from a free function given as a template argument. It holds no state, and
// unique_ptr calls it just for non-null pointers, so a failed OpenSSL constructor needs no special
// handling.
template <auto kFree>
struct Free {
  template <class T>
  void operator()(T* p) const {
    kFree(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<&EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<&X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<&X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Free<&BIO_free_all>>;

// `what` followed by the texts of OpenSSL's queued errors.
util::Error OpensslError(std::string what) {
  char buf[256];
  // ERR_get_error removes the oldest queued error and returns 0 once the thread's queue is empty.
  // Draining it keeps old errors out of the next message.
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    what.append(": ").append(buf);
  }
  return util::Error(std::move(what));
}

// Move-only, since both members are unique_ptrs. Issuers are therefore passed to MakeCert by
// pointer and stay with their owner.
struct KeyedCert {
  PkeyPtr key;
  X509Ptr cert;
};

constexpr long kDay = 24 * 60 * 60;

// The two times are offsets from now, so a negative one lies in the past. `alt_names` also selects
// the kind of certificate that MakeCert produces.
struct CertSpec {
  const char* common_name;
  const char* alt_names;  // subjectAltName value; nullptr makes a self-signed CA
  long not_before;        // seconds from now
  long not_after;
};

util::Status AddExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  // The value is text in the syntax of OpenSSL's configuration files. `ctx` supplies the
  // certificates that values like "hash" and "keyid:always" are worked out from.
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` is still freed here. The -1 appends it after the
  // extensions already present.
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return util::Fail(OpensslError(OBJ_nid2sn(nid)));
  return {};
}

// A fresh P-256 key and a certificate for it: a self-signed CA when
// `spec.alt_names` is null, else a server certificate signed by `issuer`.
util::Result<KeyedCert> MakeCert(const CertSpec& spec, const KeyedCert* issuer) {
  // A server certificate needs a non-null `issuer`, which is dereferenced below. For a CA it is
  // not looked at and may be null.
  const bool is_ca = spec.alt_names == nullptr;
  KeyedCert out{PkeyPtr(EVP_EC_gen("P-256")), X509Ptr(X509_new())};
  if (!out.key || !out.cert) return util::Fail(OpensslError("new key or certificate"));
  X509* x = out.cert.get();
  X509* signer = is_ca ? x : issuer->cert.get();
  std::random_device random;
  // Two 32-bit draws make 64 bits, and the shift clears the top one. The serial is thus below 2^63
  // and positive, and certificates from one issuer get different serials in practice.
  const uint64_t serial = (uint64_t{random()} << 32 | random()) >> 1;
  // This pointer refers to the name inside `x`, so adding an entry changes the certificate
  // directly and nothing has to be freed.
  X509_NAME* subject = X509_get_subject_name(x);
  // The chain runs left to right and stops at the first failure. The common name has to be added
  // before the issuer name is set: for a CA the signer is `x` itself, and its issuer is copied
  // from the subject as it stands at that moment.
  if (X509_set_version(x, X509_VERSION_3) != 1 || ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after) == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.common_name), -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, X509_get_subject_name(signer)) != 1 || X509_set_pubkey(x, out.key.get()) != 1) {
    return util::Fail(OpensslError(std::string("fill ") + spec.common_name));
  }
  X509V3_CTX ctx;
  // The context names issuer and subject for the extensions below. "hash" is computed from the
  // subject's public key, so the key must already be set, and "keyid:always" takes the issuer's
  // subject key identifier, which is why the CA list includes one.
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  struct Ext {
    int nid;
    const char* value;
  };
  const Ext ca_exts[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}};
  // This list is built for a CA too, with a null subjectAltName value, but is then not read.
  const Ext leaf_exts[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, spec.alt_names},
                           {NID_subject_key_identifier, "hash"},
                           {NID_authority_key_identifier, "keyid:always"}};
  // The arrays have different lengths and so different types; the spans give both branches one
  // type.
  for (const Ext& e : is_ca ? std::span<const Ext>(ca_exts) : std::span<const Ext>(leaf_exts)) {
    if (auto st = AddExtension(x, &ctx, e.nid, e.value); !st) return util::Fail(st.error().Context(spec.common_name));
  }
  EVP_PKEY* signing_key = is_ca ? out.key.get() : issuer->key.get();
  // Signing comes last because the signature covers everything set above, and a later change would
  // invalidate it. The return value is the signature's size, so failure is zero or less.
  if (X509_sign(x, signing_key, EVP_sha256()) <= 0) {
    return util::Fail(OpensslError(std::string("sign ") + spec.common_name));
  }
  return out;
}

util::Status WritePem(const std::string& path, X509* cert) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  // The flush brings a failed write to light here, where it can still be reported, rather than
  // when the BIO is freed.
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1 || BIO_flush(bio.get()) != 1) {
    return util::Fail(OpensslError("write " + path));
  }
  return {};
}

// The certificates of one run: two CAs, only the first of them trusted by
// the client, and the server certificates the cases present.
struct TestPki {
  KeyedCert trusted_ca;
  KeyedCert untrusted_ca;
  KeyedCert good;
  KeyedCert wrong_name;
  KeyedCert expired;
  KeyedCert untrusted;

  // Each bad server certificate departs from `good` in one respect, its names, its dates or its
  // issuer, so a refusal can be traced to that respect. The CAs are checked at once because the
  // later calls dereference them.
  static util::Result<TestPki> Make() {
    // Both kinds of entry are needed: a host given as an address is matched against IP entries, a
    // name against DNS entries.
    constexpr const char* kRightNames = "IP:127.0.0.1,DNS:localhost";
    auto trusted_ca = MakeCert({"forumsync test CA", nullptr, -kDay, 30 * kDay}, nullptr);
    if (!trusted_ca) return util::Fail(trusted_ca.error());
    auto untrusted_ca = MakeCert({"forumsync other CA", nullptr, -kDay, 30 * kDay}, nullptr);
    if (!untrusted_ca) return util::Fail(untrusted_ca.error());
    auto good = MakeCert({"good", kRightNames, -kDay, kDay}, &*trusted_ca);
    auto wrong_name = MakeCert({"wrong name", "DNS:wrong.example", -kDay, kDay}, &*trusted_ca);
    // Valid from two days ago until one day ago, with the right names and the trusted issuer.
    auto expired = MakeCert({"expired", kRightNames, -2 * kDay, -kDay}, &*trusted_ca);
    auto untrusted = MakeCert({"untrusted", kRightNames, -kDay, kDay}, &*untrusted_ca);
    for (const auto* r : {&good, &wrong_name, &expired, &untrusted}) {
      if (!*r) return util::Fail(r->error());
    }
    return TestPki{std::move(*trusted_ca), std::move(*untrusted_ca), std::move(*good),
                   std::move(*wrong_name), std::move(*expired), std::move(*untrusted)};
  }
};

constexpr std::string_view kReply = "hello over tls";

// An HTTPS server on 127.0.0.1 (ephemeral port) presenting `leaf`, answering
// every POST with 200 and kReply. Counts the requests that got past the
// handshake. Stopped and joined on destruction.
class TlsServer {
 public:
  explicit TlsServer(const KeyedCert& leaf) : server_(leaf.cert.get(), leaf.key.get()) {
    // Leaving early here or after a failed bind means that no thread is started, which is what
    // ready() reports.
    if (!server_.is_valid()) return;
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a server thread while the test reads from its own, hence the lock.
        // The body is stored before the count goes up, so whoever sees the count also finds the
        // body.
        std::lock_guard lock(mu_);
        last_body_ = req.body;
      }
      requests_.fetch_add(1);
      res.set_content(std::string(kReply), "text/plain");
    });
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    // listen_after_bind blocks until stop() is called, so it needs its own thread. The loop after
    // it waits until the server runs, because stop() has no effect on one that is not running yet
    // and the join would then hang.
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsServer() {
    if (!thread_.joinable()) return;
    // The order matters: the thread ends once the server has been stopped, so joining first would
    // wait forever.
    server_.stop();
    thread_.join();
  }
  // The handler and the thread both hold `this`, so the object must stay where it was built.
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool ready() const { return thread_.joinable(); }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string last_body() const {
    std::lock_guard lock(mu_);
    return last_body_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string last_body_;
  std::jthread thread_;
};

TEST(SiteTls, RefusesBadCertificatesAndAcceptsAGoodOne) {
  auto pki = TestPki::Make();
  ASSERT_TRUE(pki.has_value()) << pki.error().message();
  testenv::TempDir dir;
  // The file holds the trusted CA's certificate alone. A server certificate has to chain up to it
  // to be accepted.
  const std::string ca_file = dir.path() + "/ca.pem";
  auto written = WritePem(ca_file, pki->trusted_ca.cert.get());
  ASSERT_TRUE(written.has_value()) << written.error().message();
  auto headers = site::HeaderList::Make({"Content-Type: text/plain"});
  ASSERT_TRUE(headers.has_value());
  constexpr std::string_view kBody = "ping";

  struct Case {
    const char* name;
    // A reference into `pki`, which therefore has to outlive the table.
    const KeyedCert& leaf;
    const char* host;
    bool system_store;       // ca_file left empty
    const char* want_error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"good cert by address", pki->good, "127.0.0.1", false, nullptr},
      {"good cert by name", pki->good, "localhost", false, nullptr},
      {"untrusted issuer", pki->untrusted, "127.0.0.1", false, "unable to get local issuer certificate"},
      {"wrong name by address", pki->wrong_name, "127.0.0.1", false,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"wrong name by name", pki->wrong_name, "localhost", false,
       "no alternative certificate subject name matches target host name 'localhost'"},
      {"expired", pki->expired, "127.0.0.1", false, "certificate has expired"},
      // Our test CA is no public one: the system store alone must refuse it.
      {"good cert, system store", pki->good, "127.0.0.1", true, "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and a new client for each case: the request count starts at zero, and no
    // connection made under another certificate can be reused.
    TlsServer server(c.leaf);
    ASSERT_TRUE(server.ready());
    site::HttpClient client({.user_agent = "forumsync-tls-test", .ca_file = c.system_store ? "" : ca_file});
    const std::string url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/x";
    auto reply = client.Post(url, *headers, kBody, site::HttpClient::Reply::kRead);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, kReply);
      EXPECT_EQ(server.requests(), 1);
      EXPECT_EQ(server.last_body(), kBody);
      continue;
    }
    if (reply.has_value()) {
      // There is no error to examine here, so the case is recorded as failed and the loop goes on
      // to the next one.
      ADD_FAILURE() << "accepted, status " << reply->status << ", " << server.requests() << " requests";
      continue;
    }
    const std::string& text = reply.error().message();
    EXPECT_THAT(text, StartsWith("post " + url + ": "));
    EXPECT_THAT(text, HasSubstr("SSL"));
    EXPECT_THAT(text, HasSubstr(c.want_error));
    // An error alone would not show when the client gave up. A count of zero shows that the
    // server's handler did not receive the request, body included.
    EXPECT_EQ(server.requests(), 0) << "the request went through: " << text;
  }
}

}  // namespace
