// The providers' HTTPS: the server's certificate is checked against the system's store (or the
// one SSL_CERT_FILE names) and against the host name, so a stand-in certificate is refused unless
// it is trusted explicitly.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <thread>

#include "models/http.h"
#include "standin.h"

namespace rvn::models {
namespace {

// A self-signed certificate for the loopback address, made in memory.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago to an hour ahead, so a handshake right after creation falls inside
    // the period.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, so the certificate is its own root and trusting this one file is
    // enough. The name is copied, so the CN must be in place first.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // An IP address is matched against the alternative names of type IP, so the CN alone would not
    // do.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    // X509_add_ext stores its own copy, hence the free after it. Signing comes last because the
    // signature covers the fields and extensions set before it.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  void write_pem(const std::filesystem::path& file) const {
    FILE* f = std::fopen(file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

TEST(Https, CertificateIsCheckedAgainstTheStoreAndTheHostName) {
  SelfSigned id;
  httplib::SSLServer server(id.cert, id.key);
  // Echoes the key header, so the body "pong:k1" shows that the header arrived as well as the
  // path.
  server.Post("/v1/ping", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("pong:" + req.get_header_value("x-api-key"), "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  testkit::TempDir tmp;
  HttpRequest req;
  req.base_url = "https://127.0.0.1:" + std::to_string(port);
  req.path = "/v1/ping";
  req.headers = {{"x-api-key", "k1"}};
  req.timeout_sec = 5;

  {
    // The system's store does not know this certificate.
    testkit::ScopedEnv env(testkit::EnvVars{{"SSL_CERT_FILE", (tmp / "empty.pem").string()},
                                            {"SSL_CERT_DIR", tmp.path().string()}});
    // An empty file holds no trusted roots, and the certificate directory has none either, so
    // verification must fail. The file only has to exist by the time http_send runs.
    testkit::write_text(tmp / "empty.pem", "");
    try {
      http_send(req);
      ADD_FAILURE() << "untrusted certificate accepted";
    } catch (const TransportError& e) {
      EXPECT_NE(std::string(e.what()).find("certificate could not be verified"), std::string::npos)
          << e.what();
      // The error text must not reveal the key that the request carried.
      EXPECT_EQ(std::string(e.what()).find("k1"), std::string::npos);
    }
  }
  id.write_pem(tmp / "trusted.pem");
  testkit::ScopedEnv env(testkit::EnvVars{{"SSL_CERT_FILE", (tmp / "trusted.pem").string()},
                                          {"SSL_CERT_DIR", tmp.path().string()}});
  HttpResponse ok = http_send(req);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "pong:k1");
  // Trusted, but issued for 127.0.0.1: a request to another name for the same server fails.
  req.base_url = "https://localhost:" + std::to_string(port);
  EXPECT_THROW(http_send(req), TransportError);

  // The checks above are non-fatal, so control gets here even when one fails; returning early with
  // the thread still joinable would terminate the process.
  server.stop();
  t.join();
}

TEST(Https, BaseAddressForms) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {{" https://api.groq.com/ ", "https://api.groq.com"},
               {"127.0.0.1:11434", "http://127.0.0.1:11434"},
               {"http://relay.local:8080/gemini//", "http://relay.local:8080/gemini"}};
  for (const auto& c : cases) EXPECT_EQ(normalise_base_url(c.in), c.out);
}

TEST(Https, BasePathPrefixIsKept) {
  testkit::StandIn relay;
  relay.script([](const testkit::Recorded& r, httplib::Response& res) {
    res.set_content(r.path, "text/plain");
  });
  HttpRequest req;
  // The base ends in a slash and the path starts with one, yet the echoed path must hold a single
  // slash at the joint.
  req.base_url = relay.url() + "/relay/";
  req.path = "/v1/messages";
  EXPECT_EQ(http_send(req).body, "/relay/v1/messages");
}

}  // namespace
}  // namespace rvn::models
