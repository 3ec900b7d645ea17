/*
 * Reads an X.509 certificate's DER bytes into a card of names, dates, serial number and
 * alternative names, and adds what the TLS connection knows: fingerprints, the verification
 * result, protocol and cipher. The parser walks nested elements with views that shrink as they are
 * read, so the order of its calls follows the order of fields in the certificate.
 * ReadCertificateCard fills a card from a socket, including the client certificate's part and the
 * server's alert. The date and line functions then work from the card without the socket, and the
 * day count depends on the text form that TimeText writes.
 */
#include "diag/cert_card.h"

#include <cstdio>
#include <ctime>

#include "codec/strutil.h"
#include "net/resolve.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"

namespace qvx {

namespace {

// One DER element: tag byte, contents. Only definite lengths (DER has no others).
struct TDer {
  unsigned Tag = 0;
  // A view into the caller's bytes, valid only as long as they are.
  std::string_view Content;
};

// Reads the element at the front of `in` and removes it; false on malformed input.
bool NextElement(std::string_view& in, TDer& out) {
  // When the result is false, neither in nor out has been changed.
  if (in.size() < 2) return false;
  const auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags do not occur in certificates
  std::size_t pos = 2;
  std::size_t length = static_cast<unsigned char>(in[1]);
  // Long form: the low seven bits count the length bytes that follow. 82 01 0A means two of them,
  // giving 266, with the contents at offset 4. A count of 0 is the indefinite form, which DER
  // forbids; more than four is refused, which keeps the length within 32 bits.
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || in.size() < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i)
      length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    pos += count;
  }
  // pos is at most in.size() here, so the subtraction cannot wrap, whereas pos + length could
  // where sizes have 32 bits.
  if (in.size() - pos < length) return false;
  out.Tag = tag;
  out.Content = in.substr(pos, length);
  in.remove_prefix(pos + length);
  return true;
}

// A wrong tag also gives false, but the element has been taken from in by then, so a caller cannot
// try again with another tag.
bool Expect(std::string_view& in, unsigned tag, TDer& out) {
  return NextElement(in, out) && out.Tag == tag;
}

std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string OidText(std::string_view oid) {
  std::string out;
  unsigned long value = 0;
  bool first = true;
  for (char ch : oid) {
    const auto c = static_cast<unsigned char>(ch);
    // Each number is written in base 128, seven bits to a byte, with the high bit set on all its
    // bytes but the last. 86 48 is 6 * 128 + 72 = 840.
    value = (value << 7) | (c & 0x7F);
    if (c & 0x80) continue;
    if (first) {
      // The first number packs two: 40 times the first part, which is 0, 1 or 2, plus the second.
      // 55 hex is 85, so 2 and 85 - 80 = 5; 2A hex is 42, so 1 and 2.
      const unsigned long head = value < 80 ? value / 40 : 2;
      out = std::to_string(head) + "." + std::to_string(value - head * 40);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  return out;
}

std::string AttributeName(std::string_view oid) {
  struct TName {
    const char* Oid;
    const char* Name;
  };
  static const TName kNames[] = {
      {"2.5.4.3", "CN"},
      {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"2.5.4.5", "serialNumber"},
      {"1.2.840.113549.1.9.1", "emailAddress"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"2.5.4.9", "street"},
  };
  const std::string dotted = OidText(oid);
  for (const TName& name : kNames) {
    if (dotted == name.Oid) return name.Name;
  }
  return dotted;
}

// A directory string as UTF-8 (BMP and Universal strings converted; others as they are).
std::string StringValue(const TDer& value) {
  std::string out;
  if (value.Tag == 0x1E) {  // BMPString: UCS-2 big-endian
    for (std::size_t i = 0; i + 1 < value.Content.size(); i += 2)
      AppendUtf8(out, (static_cast<unsigned char>(value.Content[i]) << 8) |
                          static_cast<unsigned char>(value.Content[i + 1]));
    return out;
  }
  if (value.Tag == 0x1C) {  // UniversalString: UCS-4 big-endian
    for (std::size_t i = 0; i + 3 < value.Content.size(); i += 4) {
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < 4; ++k)
        cp = (cp << 8) | static_cast<unsigned char>(value.Content[i + k]);
      if (cp <= 0x10FFFF) AppendUtf8(out, cp);
    }
    return out;
  }
  return std::string(value.Content);
}

// Name ::= SEQUENCE OF SET OF { type OID, value }: "/C=CZ/CN=x"; the last CN into *commonName.
bool ReadName(std::string_view content, std::string& text, std::string* commonName) {
  // On false, text may hold the part read so far, so the caller works on a copy. Sets are
  // flattened: two attributes in one set look the same as two sets of one.
  text.clear();
  while (!content.empty()) {
    TDer set;
    if (!Expect(content, 0x31, set)) return false;
    std::string_view items = set.Content;
    while (!items.empty()) {
      TDer pair, oid, value;
      if (!Expect(items, 0x30, pair)) return false;
      std::string_view fields = pair.Content;
      if (!Expect(fields, 0x06, oid) || !NextElement(fields, value)) return false;
      const std::string name = AttributeName(oid.Content);
      const std::string shown = StringValue(value);
      text += "/" + name + "=" + shown;
      if (commonName != nullptr && name == "CN") *commonName = shown;
    }
  }
  return true;
}

// UTCTime (YYMMDDHHMMSSZ, years 1950..2049) or GeneralizedTime (YYYYMMDDHHMMSSZ).
std::string TimeText(const TDer& value) {
  std::string t(value.Content);
  // With the century in front the two forms match: 240507100000Z becomes 20240507100000Z, shown as
  // 2024-05-07 10:00:00 UTC. A first digit of 5 or more means 19xx. Text that does not fit is
  // returned as it came.
  if (value.Tag == 0x17 && t.size() >= 12) {
    t = (t[0] < '5' ? "20" : "19") + t;
  } else if (value.Tag != 0x18 || t.size() < 14) {
    return t;
  }
  for (std::size_t i = 0; i < 14; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::string(value.Content);
  }
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) + ":" +
         t.substr(10, 2) + ":" + t.substr(12, 2) + " UTC";
}

std::string IpText(std::string_view bytes) {
  if (bytes.size() == 4) {
    TIPv4Bytes ip{};
    for (std::size_t i = 0; i < ip.size(); ++i) ip[i] = static_cast<uint8_t>(bytes[i]);
    return IPv4BytesToText(ip);
  }
  if (bytes.size() == 16) {
    std::string out;
    for (std::size_t i = 0; i < 16; i += 2) {
      // Room for a colon, four digits and the closing zero. Runs of zero groups are written out,
      // as in 2001:db8:0:0:0:0:0:1.
      char buf[8];
      std::snprintf(
          buf, sizeof buf, "%s%x", i ? ":" : "",
          (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]));
      out += buf;
    }
    return out;
  }
  return Hex(bytes, false);
}

// SubjectAltName extension value: SEQUENCE OF GeneralName.
void ReadAltNames(std::string_view value, std::vector<std::string>& names) {
  TDer seq;
  if (!Expect(value, 0x30, seq)) return;
  std::string_view items = seq.Content;
  TDer name;
  // The tags stand for the context-specific numbers 1, 2, 6 and 7 of GeneralName. A malformed
  // entry ends the loop, and the names read before it stay.
  while (NextElement(items, name)) {
    switch (name.Tag) {
      case 0x81:
        names.push_back("email:" + std::string(name.Content));
        break;
      case 0x82:
        names.push_back("DNS:" + std::string(name.Content));
        break;
      case 0x86:
        names.push_back("URI:" + std::string(name.Content));
        break;
      case 0x87:
        names.push_back("IP:" + IpText(name.Content));
        break;
      default:
        break;  // other name forms carry nothing a mail server is checked against
    }
  }
}

}  // namespace

bool ParseCertificateDer(std::string_view der, TCertificateCard& card) {
  TDer cert, tbs, version, serial, algorithm, issuer, validity, subject, spki;
  std::string_view in = der;
  if (!Expect(in, 0x30, cert)) return false;
  std::string_view c = cert.Content;
  if (!Expect(c, 0x30, tbs)) return false;
  std::string_view t = tbs.Content;
  if (!NextElement(t, version)) return false;
  // The version field is optional and tagged [0]. A version 1 certificate leaves it out, so the
  // element just read is already the serial number.
  if (version.Tag == 0xA0) {
    if (!NextElement(t, serial)) return false;
  } else {
    serial = version;
  }
  // These fields come in a fixed order. algorithm and spki are read merely to get past them;
  // dropping either would shift what follows.
  if (serial.Tag != 0x02 || !Expect(t, 0x30, algorithm) || !Expect(t, 0x30, issuer) ||
      !Expect(t, 0x30, validity) || !Expect(t, 0x30, subject) || !Expect(t, 0x30, spki))
    return false;

  // Work on a copy, so that a certificate that fails half-way leaves card as it was. Starting from
  // card keeps the fields not parsed here, such as Client and Present, which ReadCertificateCard
  // sets beforehand.
  TCertificateCard parsed = card;
  if (!ReadName(issuer.Content, parsed.Issuer, nullptr)) return false;
  // ReadName sets the common name only when it meets one, so an old value would survive a subject
  // without CN.
  parsed.CommonName.clear();
  if (!ReadName(subject.Content, parsed.Subject, &parsed.CommonName)) return false;
  std::string_view serialBytes = serial.Content;
  // The sign byte DER adds in front of a high first byte is not part of the number.
  if (serialBytes.size() > 1 && serialBytes[0] == '\0') serialBytes.remove_prefix(1);
  parsed.Serial = Hex(serialBytes, false);
  std::string_view v = validity.Content;
  TDer notBefore, notAfter;
  if (!NextElement(v, notBefore) || !NextElement(v, notAfter)) return false;
  parsed.NotBefore = TimeText(notBefore);
  parsed.NotAfter = TimeText(notAfter);

  parsed.AltNames.clear();
  TDer field;
  while (NextElement(t, field)) {
    // Optional unique identifiers of issuer and subject may stand before the extensions, which
    // carry tag [3].
    if (field.Tag != 0xA3) continue;
    std::string_view wrapped = field.Content;
    TDer extensions;
    // Trouble inside the extensions ends their reading but not the parse: the names and dates are
    // already known, and the alternative names found so far are kept.
    if (!Expect(wrapped, 0x30, extensions)) break;
    std::string_view list = extensions.Content;
    TDer extension;
    while (Expect(list, 0x30, extension)) {
      std::string_view e = extension.Content;
      TDer oid, next;
      if (!Expect(e, 0x06, oid) || !NextElement(e, next)) break;
      // DER leaves this flag out when it is false, so the value is either this element or the one
      // after it.
      if (next.Tag == 0x01 && !NextElement(e, next)) break;  // the critical flag
      if (next.Tag == 0x04 && OidText(oid.Content) == "2.5.29.17")
        ReadAltNames(next.Content, parsed.AltNames);
    }
  }
  card = parsed;
  return true;
}

// The codes are OpenSSL's verification results. checkedName appears only in the two mismatch
// texts, and an unlisted code is shown as its number.
std::string VerifyResultText(std::int32_t code, const std::string& checkedName) {
  switch (code) {
    case 0:
      return "verified";
    case 2:
    case 20:
    case 21:
      return "unknown issuer: the certificate does not lead to a trusted certificate authority";
    case 9:
      return "not yet valid";
    case 10:
      return "expired";
    case 18:
      return "self-signed certificate";
    case 19:
      return "self-signed certificate in the chain (its root is not trusted)";
    case 7:
      return "the certificate's signature is invalid";
    case 23:
      return "revoked";
    case 24:
      return "an issuer in the chain is not a certificate authority";
    case 26:
      return "not meant for a server";
    case 62:
      return "name mismatch: the certificate is not for \"" + checkedName + "\"";
    case 64:
      return "address mismatch: the certificate is not for the address \"" + checkedName + "\"";
    default:
      return "verification error " + std::to_string(code);
  }
}

namespace {

struct TAlertName {
  std::int32_t Code;
  const char* Text;
  // True for alerts that count as a refusal by themselves. Handshake failure is false since it has
  // other causes too, such as no cipher in common.
  bool RefusesCertificate;
};
constexpr TAlertName kAlerts[] = {
    {40, "handshake failure", false},
    {42, "bad certificate", true},
    {43, "unsupported certificate", true},
    {44, "certificate revoked", true},
    {45, "certificate expired", true},
    {46, "certificate unknown", true},
    {48, "unknown CA", true},
    {49, "access denied", true},
    {116, "certificate required", true},
};

const TAlertName* AlertOf(std::int32_t code) {
  for (const TAlertName& a : kAlerts)
    if (a.Code == code) return &a;
  return nullptr;
}

}  // namespace

bool ClientCertificateRefused(const TClientCertificate& client) {
  const TAlertName* alert = AlertOf(client.ServerAlert);
  if (alert == nullptr) return false;
  // Alert 40 counts only if the server had asked for a certificate, since without that request the
  // certificate cannot be the reason.
  return alert->RefusesCertificate || (client.Requested && alert->Code == 40);
}

TClientCertificate ReadClientCertificate(TTCPBlockSocket& sock) {
  TClientCertificate client;
  auto* layer = dynamic_cast<TSSLOpenSSL*>(sock.TlsLayer());
  // Null when the socket has no TLS layer of the OpenSSL kind; the record then keeps its defaults.
  if (layer == nullptr) return client;
  client.Configured = !layer->CertificateFile.empty() || !layer->PFXfile.empty() ||
                      !layer->Certificate.empty() || !layer->PFX.empty();
  client.Requested = layer->ClientCertRequested();
  client.Sent = layer->ClientCertSent();
  client.ServerAlert = layer->PeerAlert();
  if (client.ServerAlert >= 0) {
    const TAlertName* alert = AlertOf(client.ServerAlert);
    client.ServerAlertText =
        alert != nullptr ? alert->Text : "alert " + std::to_string(client.ServerAlert);
  }
  TCertificateCard parsed;
  if (!layer->OwnCertificateDer().empty() &&
      ParseCertificateDer(layer->OwnCertificateDer(), parsed)) {
    client.Loaded = true;
    client.Subject = parsed.Subject;
    client.Issuer = parsed.Issuer;
    client.NotAfter = parsed.NotAfter;
    client.Sha256 = Hex(layer->OwnCertificateSha256(), true);
  }
  return client;
}

TCertificateCard ReadCertificateCard(TTCPBlockSocket& sock) {
  TCertificateCard card;
  auto* layer = dynamic_cast<TSSLOpenSSL*>(sock.TlsLayer());
  if (layer == nullptr) return card;
  // Read before the test for a server certificate, so that a card without one still reports the
  // client's side; CertificateCardLines prints it in that case too.
  card.Client = ReadClientCertificate(sock);
  const std::string der = layer->PeerCertificateDer();
  if (der.empty()) return card;
  card.Present = true;
  ParseCertificateDer(der, card);
  card.Sha256 = Hex(layer->PeerCertificateDigest("SHA256"), true);
  card.Md5 = Hex(layer->PeerCertificateDigest("MD5"), true);
  card.Checked = layer->VerifyCert;
  card.VerifyCode = layer->VerifyResult();
  // SNIHost, when set, takes precedence over the host connected to. This is the name that a
  // mismatch text quotes.
  card.CheckedName = !layer->SNIHost.empty() ? layer->SNIHost : sock.ConnectHost();
  card.VerifyText = VerifyResultText(card.VerifyCode, card.CheckedName);
  card.Protocol = layer->ProtocolVersionText();
  card.Cipher = layer->CipherName();
  card.CipherBits = layer->CipherBits();
  card.CipherAlgorithmBits = layer->CipherAlgorithmBits();
  return card;
}

namespace {

void AddClientLines(const TClientCertificate& client, std::vector<std::string>& lines) {
  // No lines at all when client certificates played no part: none configured, none asked for and
  // no alert.
  if (!client.Configured && !client.Requested && client.ServerAlert < 0) return;
  std::string state;
  if (client.Loaded) {
    state = client.Sent        ? "sent: "
            : client.Requested ? "loaded, not sent: "
                               : "not asked for by the server, not sent: ";
    state += client.Subject + ", issuer " + client.Issuer + ", valid until " + client.NotAfter +
             ", SHA-256 " + client.Sha256;
  } else if (client.Configured) {
    state = "named but not loaded (the file, its key or the pass phrase did not fit)";
  } else {
    state = client.Requested ? "asked for by the server, none sent" : "none";
  }
  lines.push_back("Client certificate: " + state);
  if (client.ServerAlert >= 0)
    lines.push_back("Server's alert: " + client.ServerAlertText + " (" +
                    std::to_string(client.ServerAlert) + ")");
}

}  // namespace

bool CertificateNotAfter(const TCertificateCard& card, std::int64_t& unixTime) {
  std::tm tm{};
  char zone[4] = {};
  // Reads the form TimeText writes. Seven items must be read and the zone must be UTC, so a date
  // that TimeText passed on unconverted gives false and leaves unixTime alone.
  if (std::sscanf(card.NotAfter.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %3s", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, zone) != 7 ||
      std::string_view(zone) != "UTC")
    return false;
  // tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4. timegm, unlike mktime,
  // takes the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  unixTime = ::timegm(&tm);
  return true;
}

bool CertificateDaysLeft(const TCertificateCard& card, std::int64_t now, std::int64_t& days) {
  std::int64_t until = 0;
  if (!CertificateNotAfter(card, until)) return false;
  const std::int64_t left = until - now;
  // Whole days, rounded down also below zero (a certificate that ran out an hour ago has -1).
  days = left >= 0 ? left / 86400 : -((-left + 86399) / 86400);
  return true;
}

std::vector<std::string> CertificateCardLines(const TCertificateCard& card) {
  std::vector<std::string> lines;
  if (!card.Present) {
    AddClientLines(card.Client, lines);
    return lines;
  }
  std::string names;
  for (const std::string& name : card.AltNames) names += (names.empty() ? "" : ", ") + name;
  lines.push_back("Subject: " + card.Subject);
  lines.push_back("Issuer: " + card.Issuer);
  lines.push_back("Common name: " + card.CommonName);
  lines.push_back("Alternative names: " + (names.empty() ? std::string("(none)") : names));
  lines.push_back("Serial: " + card.Serial);
  lines.push_back("Valid from: " + card.NotBefore);
  std::int64_t days = 0;
  // A date that could not be read is printed as it stands, without a day count.
  const bool dated = CertificateDaysLeft(card, std::time(nullptr), days);
  lines.push_back("Valid until: " + card.NotAfter +
                  (!dated     ? std::string()
                   : days < 0 ? " (ran out " + std::to_string(-days) + " days ago)"
                              : " (" + std::to_string(days) + " days left)"));
  lines.push_back("SHA-256: " + card.Sha256);
  lines.push_back("MD5: " + card.Md5);
  if (card.Checked) {
    lines.push_back("Verification: " + card.VerifyText + " (name checked: " + card.CheckedName +
                    ")");
  } else {
    lines.push_back("Verification: off, the server's identity was not checked (the chain alone: " +
                    card.VerifyText + ")");
  }
  lines.push_back("Protocol: " + card.Protocol);
  lines.push_back("Cipher: " + card.Cipher + " (" + std::to_string(card.CipherBits) + " bits)");
  AddClientLines(card.Client, lines);
  return lines;
}

}  // namespace qvx
