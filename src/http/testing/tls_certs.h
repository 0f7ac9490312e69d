// Test certificates made on the spot: a private certificate authority and
// server certificates it signs, written as PEM files into a folder.
//
//   TestCA ca(dir);                                     // dir/ca.pem
//   auto cert = ca.Issue("server", {"IP:127.0.0.1"});   // dir/server.pem, dir/server.key
//   NewServerTls(cert.certFile, cert.keyFile);          // the server side
//   ClientOptions o; o.caFile = ca.certFile();          // a client that trusts it
//
// Header-only, for tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace lodestash::http::testing {

// Holds paths only. The files stay on disk after Issue returns, and the code here never removes
// them, so the folder's owner cleans up.
struct IssuedCert {
  std::string certFile;
  std::string keyFile;
};

// Owns the CA's key and certificate as raw OpenSSL pointers, freed once in the destructor, which
// is why copying is disabled. Issue signs with both, so they live as long as the object. Two CAs
// need separate folders, because each one writes ca.pem.
class TestCA {
 public:
  explicit TestCA(const std::filesystem::path& dir, const std::string& name = "lodestash test CA")
      : dir_(dir) {
    key_ = newKey();
    cert_ = newCert(name, key_, nullptr, nullptr, "", true);
    certFile_ = (dir_ / "ca.pem").string();
    writeCert(cert_, certFile_);
  }
  ~TestCA() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA's own certificate: what a client trusts.
  const std::string& certFile() const { return certFile_; }

  // A server certificate for `altNames` ("IP:127.0.0.1,DNS:localhost"),
  // signed by this CA, or self-signed when `selfSigned`.
  IssuedCert Issue(const std::string& name, const std::string& altNames, bool selfSigned = false) {
    EVP_PKEY* key = newKey();
    // A null issuer and issuer key make newCert name the certificate as its own issuer and sign it
    // with its own key.
    X509* cert = selfSigned ? newCert(name, key, nullptr, nullptr, altNames, false)
                            : newCert(name, key, cert_, key_, altNames, false);
    IssuedCert out{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
    writeCert(cert, out.certFile);
    FILE* f = std::fopen(out.keyFile.c_str(), "w");
    // The null cipher writes the private key unencrypted, so loading it needs no passphrase.
    EXPECT_TRUE(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    if (f) std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  static EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EXPECT_NE(k, nullptr);
    return k;
  }

  // Builds one extension from OpenSSL's text syntax, such as "critical,CA:TRUE". With a null
  // issuer the certificate itself stands in as issuer in the context. X509_add_ext stores a copy,
  // so the extension is freed here either way, and -1 appends it after those already present.
  static void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    EXPECT_NE(ext, nullptr) << value;
    if (ext) X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static X509* newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                       const std::string& altNames, bool ca) {
    // Shared by all TestCA objects in the process, so certificates made one after another get
    // different serial numbers even when they come from different CAs.
    static long serial = 1;
    X509* c = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows the extensions
    // added below.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Valid from one hour ago, which tolerates a small clock difference, until 86400 seconds (one
    // day) from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    addExt(c, issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (ca) {
      addExt(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      addExt(c, issuer, NID_key_usage, "critical,digitalSignature");
      addExt(c, issuer, NID_ext_key_usage, "serverAuth");
    }
    if (!altNames.empty()) addExt(c, issuer, NID_subject_alt_name, altNames);
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above; a later change would invalidate it. X509_sign returns the signature's size, so
    // success is any positive number.
    EXPECT_GT(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()), 0);
    return c;
  }

  static void writeCert(X509* cert, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_TRUE(f && PEM_write_X509(f, cert) == 1) << path;
    if (f) std::fclose(f);
  }

  std::filesystem::path dir_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string certFile_;
};

}  // namespace lodestash::http::testing
