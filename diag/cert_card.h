#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

class TTCPBlockSocket;

// This side's certificate in the last handshake: which one was loaded, whether the server asked
// for one and whether it went out, and the alert the server answered with.
struct TClientCertificate {
  bool Configured = false;  // a certificate file was named for this side
  bool Loaded = false;      // a certificate of this side was set up (Subject ... then filled)
  std::string Subject;
  std::string Issuer;
  std::string NotAfter;
  std::string Sha256;
  bool Requested = false;         // the server asked for a client certificate
  bool Sent = false;              // one went out
  std::int32_t ServerAlert = -1;  // the last alert the server sent (its code); -1 none
  std::string ServerAlertText;    // "unknown CA", "certificate required", ...
};

// True when the server's alert refuses a client certificate (or the lack of one): bad,
// unsupported, revoked, expired or unknown certificate, unknown CA, access denied, certificate
// required; a handshake failure too when the server had asked for one.
bool ClientCertificateRefused(const TClientCertificate& client);

// What the server's certificate says and how the TLS layer judged it.
struct TCertificateCard {
  bool Present = false;  // the server presented a certificate
  std::string Subject;   // one-line form "/C=CZ/CN=mail.example"
  std::string Issuer;
  std::string CommonName;             // the subject's last CN; empty without one
  std::vector<std::string> AltNames;  // "DNS:mail.example", "IP:127.0.0.1", "email:..", "URI:.."
  std::string Serial;                 // hexadecimal pairs joined by ":", as in the certificate
  std::string NotBefore;              // "YYYY-MM-DD HH:MM:SS UTC"
  std::string NotAfter;
  std::string Sha256;  // fingerprints: upper-case hexadecimal pairs joined by ":"
  std::string Md5;
  bool Checked = false;         // verification was on (VerifyCert)
  std::int32_t VerifyCode = 0;  // the library's verification result; 0 = verified
  std::string VerifyText;       // VerifyCode in words
  std::string CheckedName;      // the name the certificate had to carry (when Checked)
  std::string Protocol;         // TLS protocol version and cipher of the session
  std::string Cipher;
  std::int32_t CipherBits = 0;
  std::int32_t CipherAlgorithmBits = 0;
  // This side's certificate; filled whether or not the server presented one.
  TClientCertificate Client;
};

// Fills Subject, Issuer, CommonName, AltNames, Serial, NotBefore and NotAfter from one X.509
// certificate in DER. False (card unchanged in those fields) when the bytes are not one.
bool ParseCertificateDer(std::string_view der, TCertificateCard& card);

// The verification result in words: "verified", "self-signed certificate", "unknown issuer ...",
// "expired", "not yet valid", "name mismatch: the certificate is not for <checkedName>", ...
std::string VerifyResultText(std::int32_t code, const std::string& checkedName);

// The card of the certificate the socket's TLS layer received in its last handshake, successful
// or not; Present false when the layer has none (no TLS library, no handshake, no certificate).
TCertificateCard ReadCertificateCard(TTCPBlockSocket& sock);

// The client-certificate part of the card, from the socket's TLS layer (its last handshake).
TClientCertificate ReadClientCertificate(TTCPBlockSocket& sock);
// NotAfter as Unix seconds; false when it is not in the card's "YYYY-MM-DD HH:MM:SS UTC" form.
bool CertificateNotAfter(const TCertificateCard& card, std::int64_t& unixTime);
// Whole days from `now` until NotAfter (negative once it ran out); false when NotAfter is not
// in the card's "YYYY-MM-DD HH:MM:SS UTC" form.
bool CertificateDaysLeft(const TCertificateCard& card, std::int64_t now, std::int64_t& days);

// The card as text lines for the transcript and the details dialog ("Subject: ...").
// The server certificate's lines (when Present), then the client certificate's (when one was
// loaded, asked for or refused: "Client certificate: sent: /CN=..., issuer ..., SHA-256 ...").
std::vector<std::string> CertificateCardLines(const TCertificateCard& card);

}  // namespace qvx
