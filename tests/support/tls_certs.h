#pragma once

#include <string>

namespace qvx::test {

// Certificates and keys made once per test process with the `openssl` command, in a temp folder
// removed at exit. Every key is RSA 2048; every signature SHA-256. All paths are PEM files unless
// noted.
struct TTestCerts {
  std::string Dir;
  std::string CaCert;  // the test CA; trust anchor for everything below but SelfCert
  std::string CaKey;
  // "localhost", DNS:localhost, IP:127.0.0.1, IP:::1, signed by the CA.
  std::string ServerCert;
  std::string ServerKey;
  // ServerCert and ServerKey as PKCS#12 (DER file and its bytes), protected by PfxPassword.
  std::string ServerPfx;
  std::string ServerPfxBytes;
  std::string PfxPassword;
  // ServerKey encrypted with KeyPassword (traditional RSA PEM).
  std::string ServerKeyEncrypted;
  std::string KeyPassword;
  // ServerCert and ServerKey in DER.
  std::string ServerCertDer;
  std::string ServerKeyDer;
  std::string ServerCertDerFile;
  std::string ServerKeyDerFile;
  // Like ServerCert but valid only in the past.
  std::string ExpiredCert;
  std::string ExpiredKey;
  // Signed by the CA for "other.example" only (DNS:other.example, no IP).
  std::string OtherCert;
  std::string OtherKey;
  // Self-signed "localhost" with the same names as ServerCert, signed by no CA.
  std::string SelfCert;
  std::string SelfKey;
};

// Makes the set on first call (a few seconds); aborts the test program when `openssl` fails.
const TTestCerts& TestCerts();

// A self-signed certificate with exactly this subject (one-line form, e.g. "/C=CZ/CN=alpha/O=x")
// and the names DNS:localhost, IP:127.0.0.1, in the same temp folder. Returns {cert, key}.
struct TCertFiles {
  std::string Cert;
  std::string Key;
};
TCertFiles SelfSignedWithSubject(const std::string& subject);

// Like ServerCert (signed by the CA, the same names) but valid from now for `days` days; made
// once per number of days.
TCertFiles ServerCertValidFor(int days);

// Client certificates (extendedKeyUsage clientAuth), made on first call.
struct TClientCerts {
  std::string Cert;  // CN=client.quenvarox.test, signed by the test CA
  std::string Key;
  std::string KeyEncrypted;  // Key protected by Password (PKCS#8 PEM)
  std::string Pfx;           // Cert and Key as PKCS#12, protected by Password
  std::string Password;
  std::string OtherCa;       // an authority the test CA's servers do not trust
  std::string StrangerCert;  // CN=stranger.example, signed by OtherCa
  std::string StrangerKey;
};
const TClientCerts& ClientCerts();

// Whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

}  // namespace qvx::test
