#include "diag/hint_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "codec/idna.h"
#include "codec/safe_text.h"
#include "codec/strutil.h"
#include "diag/refusals.h"
#include "diag/verdict.h"
#include "net/ssl_openssl.h"
#include "smtp/smtpsend.h"

namespace qvx {

namespace {

// Ends a sentence that closes with a quoted text, unless the text ends one already.
std::string Sentence(std::string text) {
  if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text += '.';
  return text;
}

std::string Capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

const TRefusal* RefusalOf(const THintContext& c, const TStageRecord& s) {
  return FindRefusal(s, c.AuthDone, c.Run.Facts().HasCredentials);
}

// The reply a hint quotes: its first line, or for a login (whose lines are not kept) the code
// and the enhanced code; then the registry's title of an enhanced code the pane's table lacks
// (its text there is the class word alone), unless the line says it.
std::string QuotedReply(const TStageRecord& s, bool withRegistry = true) {
  std::string quoted;
  if (s.Kind == SK_Auth || s.Reply.empty()) {
    quoted = ReplyCodesText(s);
  } else {
    quoted = "\"" + s.Reply.front() + "\"";
  }
  const std::string registry = withRegistry ? s.RegistryText() : std::string();
  if (!registry.empty() && s.EnhancedText().ends_with('-')) {
    const std::string title = registry.substr(registry.find(' ') + 1);
    if (!ContainsNoCase(quoted, title.c_str())) quoted += "; " + registry;
  }
  return quoted;
}

std::string Said(const TStageRecord& s) {
  return " (" + QuotedReply(s) + ")";
}

// The number after `key` in `text` ("SIZE=" in a MAIL FROM line); -1 when none, or when it is
// too large to be one (a server's capability line is outside input).
long long NumberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = UpperAscii(text).find(key);
  if (at == std::string::npos) return -1;
  long long value = -1;
  const char* first = text.data() + at + key.size();
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  return error == std::errc() && end != first ? value : -1;
}

// The message's size as this client gave it: MAIL FROM's SIZE, else the bytes sent after DATA.
long long MessageBytes(const THintContext& c) {
  long long bytes = -1;
  for (const TStageRecord& s : c.Run.Stages()) {
    if (s.Kind == SK_Mail) bytes = NumberAfter(s.Command, " SIZE=");
    if (s.Kind == SK_Message && bytes < 0) bytes = NumberAfter(s.Detail, "LINES, ");
  }
  return bytes;
}

// The figure a refusal's meaning names in place of its "{}".
std::string Figure(const THintContext& c, TRefusalFigure figure) {
  switch (figure) {
    case RF_Recipients:
      if (c.RecipientsTaken == 0) return "a limited number of recipients";
      return std::to_string(c.RecipientsTaken) +
             (c.RecipientsTaken == 1 ? " recipient" : " recipients");
    case RF_Size: {
      long long limit = -1;
      for (const std::string& line : c.Run.Capabilities())
        if (UpperAscii(line).rfind("SIZE ", 0) == 0) limit = NumberAfter(line, "SIZE ");
      const long long bytes = MessageBytes(c);
      std::string figures;
      if (limit > 0) figures = "at most " + std::to_string(limit) + " bytes, by its SIZE";
      if (bytes >= 0)
        figures += (figures.empty() ? "" : ", and ") + std::string("this message is ") +
                   std::to_string(bytes) + " bytes";
      return figures.empty() ? std::string() : " (" + figures + ")";
    }
    case RF_None:
      break;
  }
  return {};
}

// A refusal row's hint: its lead, the server's reply, its meaning with the figure, then the
// caller's words for the action.
std::string RefusalHint(const THintContext& c, const TStageRecord& s, const TRefusal& r) {
  std::string meaning = r.Meaning;
  if (const std::size_t at = meaning.find("{}"); at != std::string::npos)
    meaning.replace(at, 2, Figure(c, r.Figure));
  std::string hint = r.Lead + Said(s) + meaning;
  if (r.Action != nullptr && !(c.Do.*r.Action).empty())
    hint += " " + Sentence(Capitalised(c.Do.*r.Action));
  return hint;
}

// A refused EHLO (and HELO after it) that ended the session.
bool EhloNameRefused(const THintContext& c, const TStageRecord& s) {
  if (s.Kind != SK_Ehlo || s.Ok || !s.Answered || s.End != RE_Complete) return false;
  const TStageRecord* helo = FindStage(c.Run, SK_Helo);
  if (helo != nullptr && helo->Ok) return false;
  const TStageRecord& last = helo != nullptr && helo->Answered ? *helo : s;
  return last.ReplyCode == 501 || last.ReplyCode == 504 || last.ReplyCode == 550 ||
         last.ReplyCode == 553 || last.ReplyCode == 554;
}

bool TlsFailed(const TStageRecord* tls) {
  return tls != nullptr && !tls->Ok;
}

// The TLS library could not be loaded when the program started: no handshake can begin.
bool TlsLibraryMissing(const TStageRecord* tls) {
  return TlsFailed(tls) && tls->Error.find(kTlsNotCompiledText) != std::string::npos;
}

// TLS from the first byte met a server that speaks plain SMTP first.
bool PlainAnswerToTls(const THintContext& c, const TStageRecord* tls) {
  return c.Run.Facts().FullSsl && TlsFailed(tls) &&
         (ContainsNoCase(tls->Error, "wrong version number") ||
          ContainsNoCase(tls->Error, "packet length too long") ||
          ContainsNoCase(tls->Error, "unknown protocol") ||
          ContainsNoCase(tls->Error, "record layer"));
}

bool CertificateRefused(const THintContext& c, const TStageRecord* tls) {
  const TCertificateCard& card = c.Run.Certificate();
  return TlsFailed(tls) && card.Present && card.Checked && card.VerifyCode != 0;
}

bool PlaintextBeforeHandshake(const TStageRecord* tls) {
  return TlsFailed(tls) && tls->Error.find(kTlsPlaintextBeforeHandshakeText) != std::string::npos;
}

bool GreetingLikeTls(const TStageRecord& s) {
  return LooksLikeTlsRecord(s.Reply.empty() ? s.Partial : s.Reply.front());
}

// A plain session waiting for a greeting from a port that waits for a TLS handshake.
bool SilentLikeTlsPort(const THintContext& c, const TStageRecord& s) {
  return s.Kind == SK_Greeting && !c.Run.Facts().FullSsl && s.End == RE_Silent && s.Reply.empty() &&
         s.Partial.empty();
}

// A refusal of the client's own whose text begins with `marker` (smtp/smtpsend.h).
bool RefusedUnsent(const TStageRecord& s, std::string_view marker) {
  return s.NotSent && s.Error.starts_with(marker);
}

// The whole numbers of a text, in order.
std::vector<std::string> NumbersIn(std::string_view text) {
  std::vector<std::string> numbers;
  for (std::size_t at = text.find_first_of("0123456789"); at != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_not_of("0123456789", at), text.size());
    numbers.emplace_back(text.substr(at, end - at));
    at = text.find_first_of("0123456789", end);
  }
  return numbers;
}

// What ended a reply early, in words.
std::string HowItEnded(const THintContext& c, const TStageRecord& s) {
  if (!s.Limit.empty())
    return " broke a limit of this client (" + s.Limit +
           "): the connection was closed there and nothing more was sent";
  const bool nothing = s.Reply.empty() && s.Partial.empty();
  switch (s.End) {
    case RE_Silent:
      return nothing ? " did not come within the time-out (" +
                           std::to_string(c.Run.Facts().TimeoutMs) + " ms)"
                     : " stopped before its end: nothing more came within the time-out";
    case RE_Deadline:
      return " was not complete within the reply deadline (five times the time-out): the server "
             "sent it too slowly";
    case RE_Closed:
      if (nothing) return " never came: the connection was closed or reset by the server";
      return !s.Partial.empty() ? " was cut off: the connection was closed or reset by the server "
                                  "in the middle of a line"
                                : " was cut off: the connection was closed or reset by the server "
                                  "before its last line";
    case RE_LineTooLong:
    case RE_TooManyLines:
    case RE_Failed:
    case RE_Complete:
      break;
  }
  return " could not be read: " + s.Error;
}

// The error challenge of a refused token: its status and scope, and what they usually mean.
std::string TokenErrorHint(const TStageRecord& s) {
  const TOAuthError& e = *s.OAuthChallenge;
  std::string hint =
      "The server refused the OAuth 2.0 token (" + s.Detail + ": status \"" + e.Status + "\"";
  if (!e.Scope.empty()) hint += ", scope \"" + e.Scope + "\"";
  hint += ")";
  const std::string status = UpperAscii(e.Status);
  if (status == "INVALID_TOKEN" || status == "401")
    return hint + ": it has expired, was revoked or is not for this account. Get a new token" +
           (e.Scope.empty() ? std::string(".") : " with that scope.");
  if (status == "INSUFFICIENT_SCOPE" || status == "403")
    return hint + ": the token lacks the permission to send mail. Ask for a token with " +
           (e.Scope.empty() ? std::string("the mail scope.") : "that scope.");
  if (status == "INVALID_REQUEST" || status == "400")
    return hint +
           ": the server could not use the login; check that the user name is the "
           "account the token was made for.";
  return hint + ".";
}

// No connection: to the server, or through the proxy (which is then named, and whether it was
// reached).
std::string ConnectHint(const THintContext& c, const TStageRecord& s) {
  const TRunFacts& f = c.Run.Facts();
  if (const std::string proxied = ProxyFailureText(f, s.Error); !proxied.empty()) {
    return Capitalised(proxied) +
           (f.ProxyReached ? ". Check the proxy's settings (its kind, version, user name and "
                             "password) and that it may reach the server."
                           : ". Check the proxy's name and port, and that nothing on the way (a "
                             "firewall) blocks it.");
  }
  return "No connection to " + f.Host + ":" + f.Port + " (" +
         (s.Error.empty() ? std::string("no reason given") : s.Error) +
         "). Check the server's name and port, and that nothing on the way (a firewall, a "
         "proxy) blocks it.";
}

const THintRule kRules[] = {
    // No connection.
    {StageBit(SK_Connect), [](const THintContext&, const TStageRecord* s) { return !s->Ok; },
     [](const THintContext& c, const TStageRecord* s) { return ConnectHint(c, *s); }},
    // The mail went in although no login succeeded.
    {0,
     [](const THintContext& c, const TStageRecord*) {
       return c.Run.Ok() && FailingStage(c.Run) == SK_Auth;
     },
     [](const THintContext&, const TStageRecord*) -> std::string {
       return "The server went on without a login and accepted the run: the account's login was "
              "not proven, so this check fails.";
     }},
    // Verification off.
    {0, [](const THintContext& c, const TStageRecord*) { return c.Run.Tls().VerifyOff; },
     [](const THintContext&, const TStageRecord*) -> std::string {
       return "Certificate verification was off: the server's identity was not checked.";
     }},
    // TLS from the first byte against a server that starts in plain text.
    {StageBit(SK_Tls),
     [](const THintContext& c, const TStageRecord* s) { return PlainAnswerToTls(c, s); },
     [](const THintContext& c, const TStageRecord* s) {
       return "The server answered in plain text instead of a TLS handshake (\"" + s->Error +
              "\"): this port starts without TLS. Use STARTTLS instead of TLS from the first byte "
              "(" +
              c.Do.StartTlsInstead + "); port 587 usually works that way.";
     }},
    // Plain or STARTTLS against a port that waits for a TLS handshake.
    {StageBit(SK_Greeting),
     [](const THintContext& c, const TStageRecord* s) {
       return !c.Run.Facts().FullSsl && !s->Ok && GreetingLikeTls(*s);
     },
     [](const THintContext& c, const TStageRecord*) {
       return "The server's first bytes look like a TLS record, not an SMTP greeting: this port "
              "expects TLS from the first byte (" +
              c.Do.TlsFromFirstByte + "); port 465 usually works that way.";
     }},
    {StageBit(SK_Greeting),
     [](const THintContext& c, const TStageRecord* s) { return SilentLikeTlsPort(c, *s); },
     [](const THintContext& c, const TStageRecord*) {
       return "No greeting arrived within the time-out (" +
              std::to_string(c.Run.Facts().TimeoutMs) +
              " ms): either the server is silent on this port (or slower than that to greet), or "
              "the port waits for a TLS handshake first. For the second, use TLS from the first "
              "byte (" +
              c.Do.TlsFromFirstByte + "); port 465 usually works that way.";
     }},
    // STARTTLS asked for but not to be had: the client held the credentials back.
    {StageBit(SK_StartTls), [](const THintContext&, const TStageRecord* s) { return s->NotSent; },
     [](const THintContext& c, const TStageRecord*) -> std::string {
       const TStageRecord* helo = FindStage(c.Run, SK_Helo);
       if (helo != nullptr && helo->Ok)
         return std::string(
                    "STARTTLS was asked for but the server took only HELO, which offers neither "
                    "STARTTLS nor a login: the session went on without TLS") +
                (c.Run.Facts().HasCredentials ? ", no login was tried" : "") +
                ", and the mail went over the connection in clear.";
       if (!c.Run.Facts().HasCredentials)
         return "STARTTLS was asked for but the server did not offer it: the session went on "
                "without TLS, and the mail went over the connection in clear.";
       return "STARTTLS was asked for but the server did not offer it: the password was not sent "
              "(it would have gone over the connection in clear), and the session was ended. "
              "Check the port (587 usually offers STARTTLS) or use TLS from the first byte (" +
              c.Do.TlsFromFirstByte + ").";
     }},
    // Credentials held back on a connection without TLS: how to get TLS, or to send them anyway.
    {StageBit(SK_Auth),
     [](const THintContext&, const TStageRecord* s) {
       return RefusedUnsent(*s, kNoLoginWithoutTlsText);
     },
     [](const THintContext& c, const TStageRecord*) {
       return std::string(c.Run.Facts().UsesToken ? "The token" : "The password") +
              " was not sent: the connection has no TLS, so it would have gone over it in clear. "
              "Use STARTTLS (" +
              c.Do.StartTls + "; port 587 usually offers it) or TLS from the first byte (" +
              c.Do.TlsFromFirstByte + "; port 465), or, to send it in clear all the same, " +
              c.Do.PlainAuth + ".";
     }},
    // The message larger than the server's SIZE: not sent at all.
    {StageBit(SK_Mail),
     [](const THintContext&, const TStageRecord* s) { return RefusedUnsent(*s, kOverSizeText); },
     [](const THintContext&, const TStageRecord* s) {
       const std::vector<std::string> sizes = NumbersIn(s->Error.substr(kOverSizeText.size()));
       const std::string mail = sizes.size() == 2 ? sizes[0] : "?";
       const std::string limit = sizes.size() == 2 ? sizes[1] : "?";
       return "The mail is " + mail + " bytes, more than the " + limit +
              " bytes the server takes (the SIZE of its EHLO reply): it was not sent, and no "
              "recipient was named. Send a smaller mail (smaller or fewer attachments), or ask the "
              "server's administrator about the limit.";
     }},
    // The message could not be made whole (an attachment's file changed while it went out).
    {StageBit(SK_Message),
     [](const THintContext&, const TStageRecord* s) {
       return RefusedUnsent(*s, kUnmadeMessageText);
     },
     [](const THintContext&, const TStageRecord* s) {
       return Sentence(s->Error) +
              " The server discards a message without its end, so nothing was delivered; attach "
              "a file that stays as it is while the mail goes out.";
     }},
    // Credentials given but no AUTH offered (after TLS, when it came up), or none this client
    // knows.
    {0,
     [](const THintContext& c, const TStageRecord*) {
       return c.Run.Facts().HasCredentials && SessionOpened(c.Run) &&
              FindStage(c.Run, SK_Auth) == nullptr;
     },
     [](const THintContext& c, const TStageRecord*) {
       std::string offered;
       bool startTls = false;
       for (const std::string& line : c.Run.Capabilities()) {
         const std::string upper = UpperAscii(line);
         if (upper.rfind("AUTH ", 0) == 0 || upper.rfind("AUTH=", 0) == 0) offered = line;
         startTls = startTls || upper.rfind("STARTTLS", 0) == 0;
       }
       if (!offered.empty() && c.Run.Facts().UsesToken)
         return "The server offers \"" + offered +
                "\", none of which takes an OAuth 2.0 token (this tool sends one with " +
                AuthMechanismNames(true) +
                "): no login was tried, and with a token no password mechanism is used.";
       if (!offered.empty())
         return "The server offers \"" + offered + "\", none of which this tool speaks (" +
                AuthMechanismNames(false) +
                "): no login was tried. Ask the server's administrator for one of these, or try "
                "the server's other submission port.";
       std::string hint =
           "A user name or password was given, but the server offered no AUTH: no login was "
           "tried.";
       if (!c.Run.Tls().Established && startTls)
         hint += " Many servers offer AUTH only after STARTTLS (" + c.Do.StartTls + ").";
       else
         hint +=
             " Check the port (587 usually offers AUTH), or leave user name and password "
             "empty for a server that takes mail without a login.";
       return hint;
     }},
    // The token refused with the server's error challenge: what it lacked, decoded.
    {StageBit(SK_Auth),
     [](const THintContext&, const TStageRecord* s) { return s->OAuthChallenge != nullptr; },
     [](const THintContext&, const TStageRecord* s) { return TokenErrorHint(*s); }},
    // The token refused without an error challenge.
    {StageBit(SK_Auth),
     [](const THintContext& c, const TStageRecord* s) {
       return c.Run.Facts().UsesToken && !s->Ok && !s->OAuthChallenge && !s->NotSent;
     },
     [](const THintContext&, const TStageRecord* s) {
       const std::string reply = s->Answered ? QuotedReply(*s) : "no reply";
       return "The server refused the OAuth 2.0 token (" + s->Detail + ": " + reply +
              ") without saying why: it may have expired, lack the scope for mail, or belong to "
              "another account than the user name given.";
     }},
    // Every offered mechanism tried and refused.
    {0,
     [](const THintContext& c, const TStageRecord*) {
       const TStageRecord* auth = FindStage(c.Run, SK_Auth);
       return !c.Run.Facts().UsesToken && auth != nullptr && !c.AuthDone &&
              !RefusedUnsent(*auth, kNoLoginWithoutTlsText);
     },
     [](const THintContext& c, const TStageRecord*) {
       std::string refused;
       for (const TStageRecord& s : c.Run.Stages()) {
         if (s.Kind != SK_Auth) continue;
         const std::string reply = s.Answered        ? QuotedReply(s, false)
                                   : s.Error.empty() ? "no reply"
                                                     : s.Error;
         refused += (refused.empty() ? "" : "; ") + s.Detail + ": " + reply;
       }
       return "Every login mechanism tried was refused - " + refused +
              ". Check the user name and password.";
     }},
    // The certificate refused.
    {StageBit(SK_Tls),
     [](const THintContext& c, const TStageRecord* s) { return CertificateRefused(c, s); },
     [](const THintContext& c, const TStageRecord*) {
       const TCertificateCard& card = c.Run.Certificate();
       std::string hint = "The server's certificate was refused: " + card.VerifyText + ".";
       switch (card.VerifyCode) {
         case 2:
         case 18:
         case 19:
         case 20:
         case 21:
           hint += " If you trust this server, " + c.Do.TrustAuthority + ".";
           break;
         case 62:
         case 64: {
           std::string names;
           for (const std::string& n : card.AltNames) names += (names.empty() ? "" : ", ") + n;
           hint += " It is made out for " + (names.empty() ? "CN=" + card.CommonName : names) +
                   "; connect by one of those names.";
           break;
         }
         case 10:
           hint += " It ran out on " + card.NotAfter + ".";
           break;
         case 9:
           hint += " It starts on " + card.NotBefore + "; check this computer's clock.";
           break;
         default:
           break;
       }
       return hint;
     }},
    // The server refused this side's certificate, or wanted one and got none: during the
    // handshake, or (TLS 1.3) with the first reply after it.
    {0,
     [](const THintContext& c, const TStageRecord*) { return ClientCertificateTurnedDown(c.Run); },
     [](const THintContext& c, const TStageRecord*) {
       const TClientCertificate& client = c.Run.Certificate().Client;
       const std::string how = client.ServerAlert >= 0
                                   ? " (alert \"" + client.ServerAlertText + "\")"
                                   : " (it closed the connection right after the handshake)";
       if (!client.Sent)
         return "The server wants a client certificate and none was sent" + how +
                ": it lets in only clients that show a certificate it trusts. Give the "
                "certificate and its key.";
       std::string hint = "The server refused the client certificate " + client.Subject +
                          " (issuer " + client.Issuer + ")" + how + ": ";
       if (client.ServerAlert == 45)
         return hint + "it has expired (valid until " + client.NotAfter + ").";
       if (client.ServerAlert == 48 || client.ServerAlert < 0)
         return hint +
                "most likely its issuer is not one the server trusts. Use a certificate "
                "from the authority the server takes, or have the server trust " +
                client.Issuer + ".";
       return hint + "the server does not accept it for this connection.";
     }},
    // The client certificate named could not be loaded: the handshake never began.
    {StageBit(SK_Tls),
     [](const THintContext& c, const TStageRecord* s) {
       const TClientCertificate& client = c.Run.Certificate().Client;
       return TlsFailed(s) && client.Configured && !client.Loaded;
     },
     [](const THintContext&, const TStageRecord* s) {
       return "The client certificate could not be loaded (" +
              (s->Error.empty() ? std::string("no reason given") : s->Error) +
              "): check that the certificate and key files belong together and, for an "
              "encrypted key or a PKCS#12 file, the pass phrase.";
     }},
    // Replies after STARTTLS's 220 that came before the handshake (RFC 3207 response injection).
    {StageBit(SK_Tls),
     [](const THintContext&, const TStageRecord* s) { return PlaintextBeforeHandshake(s); },
     [](const THintContext&, const TStageRecord*) -> std::string {
       return "The TLS upgrade was refused: more plain text came after STARTTLS's 220, before the "
              "handshake. Someone on the way may have put it there (STARTTLS response injection); "
              "nothing more was sent, and no password left this computer.";
     }},
    // No TLS library: the pane keeps the layer's own words, the hint says what is missing.
    {StageBit(SK_Tls),
     [](const THintContext&, const TStageRecord* s) { return TlsLibraryMissing(s); },
     [](const THintContext&, const TStageRecord*) -> std::string {
       return "TLS could not be started: the TLS library (OpenSSL 3, libssl3) is not installed on "
              "this computer, so neither STARTTLS nor TLS from the first byte can work. Install "
              "it (the package libssl3).";
     }},
    // Any other failed handshake.
    {StageBit(SK_Tls),
     [](const THintContext& c, const TStageRecord* s) {
       const TClientCertificate& client = c.Run.Certificate().Client;
       return TlsFailed(s) && !PlainAnswerToTls(c, s) && !CertificateRefused(c, s) &&
              !PlaintextBeforeHandshake(s) && !(client.Configured && !client.Loaded) &&
              !ClientCertificateTurnedDown(c.Run) && !TlsLibraryMissing(s);
     },
     [](const THintContext&, const TStageRecord* s) {
       return "The TLS handshake (" + s->Detail +
              ") failed: " + (s->Error.empty() ? std::string("no reason given") : s->Error) +
              ". Check that this port speaks TLS in the mode chosen (465 from the first byte, 587 "
              "with STARTTLS).";
     }},
    // The first reply that did not arrive whole, at any stage: what failed after it on the same
    // connection followed from it.
    {kReplyStages,
     [](const THintContext& c, const TStageRecord* s) {
       return s == c.FirstCut && !SilentLikeTlsPort(c, *s) &&
              !(s->Kind == SK_Greeting && GreetingLikeTls(*s)) &&
              !ClientCertificateTurnedDown(c.Run);
     },
     [](const THintContext& c, const TStageRecord* s) {
       return Sentence(Capitalised(StageRow(s->Kind).ReplyName) + HowItEnded(c, *s));
     }},
    // The name sent in EHLO (and HELO) refused.
    {StageBit(SK_Ehlo),
     [](const THintContext& c, const TStageRecord* s) { return EhloNameRefused(c, *s); },
     [](const THintContext& c, const TStageRecord* s) {
       const TStageRecord* helo = FindStage(c.Run, SK_Helo);
       const TStageRecord& last = helo != nullptr && helo->Answered ? *helo : *s;
       const std::string name = s->Command.size() > 5 ? s->Command.substr(5) : std::string();
       return "The server refused \"" + name + "\", the name this computer gave in EHLO" +
              Said(last) + ": many servers want a full host name, with a domain that resolves. " +
              c.Do.EhloName + ".";
     }},
    // Refusals read in context.
    {kReplyStages,
     [](const THintContext& c, const TStageRecord* s) {
       // A token's refusal has rules of its own: "wrong password" would mislead.
       if (s->Kind == SK_Auth && c.Run.Facts().UsesToken) return false;
       return RefusalOf(c, *s) != nullptr;
     },
     [](const THintContext& c, const TStageRecord* s) {
       return RefusalHint(c, *s, *RefusalOf(c, *s));
     }},
    // MAIL FROM held back: an address needs SMTPUTF8, which the server does not offer.
    {StageBit(SK_Mail),
     [](const THintContext&, const TStageRecord* s) {
       return s->NotSent && !SmtpUtf8RefusedAddress(s->Error).empty();
     },
     [](const THintContext&, const TStageRecord* s) {
       const std::string address = SmtpUtf8RefusedAddress(s->Error);
       const std::string local = address.substr(0, address.rfind('@'));
       return "The address " + address + " needs SMTPUTF8 (" +
              (IsAsciiText(local) ? "its domain is no valid internationalised name"
                                  : "its local part is not ASCII") +
              "), which this server does not offer: the run stopped before MAIL FROM and no "
              "mail was sent. Use an ASCII address in its place, or a server that offers "
              "SMTPUTF8.";
     }},
    // The refusal that failed the run, when no rule above reads it: the server's words and the
    // registry's, and where to look next.
    {kReplyStages & ~StageBit(SK_Auth),
     [](const THintContext& c, const TStageRecord* s) {
       return s == c.Failing && s->Answered && s->End == RE_Complete &&
              RefusalOf(c, *s) == nullptr && !EhloNameRefused(c, *s) &&
              !(s->Kind == SK_Greeting && GreetingLikeTls(*s));
     },
     [](const THintContext&, const TStageRecord* s) {
       std::string next;
       if (s->ReplyCode / 100 == 4) {
         next = "A temporary refusal: trying again later may work.";
       } else {
         switch (s->Kind) {
           case SK_Greeting:
             next = "The server takes no mail from this computer now; its reply says why.";
             break;
           case SK_Ehlo:
           case SK_Helo:
             next = "The server takes neither EHLO nor HELO from this client.";
             break;
           case SK_Mail:
             next = "Check the sender address; the reply says what the server objects to.";
             break;
           case SK_Rcpt:
             next = "Check the recipient's address; the reply says what the server objects to.";
             break;
           case SK_Data:
           case SK_Message:
             next = "The server refused the message itself; the reply says why.";
             break;
           default:
             next = "The server refused to end the session cleanly.";
             break;
         }
       }
       return Capitalised(StageRow(s->Kind).ReplyName) + " was a refusal" + Said(*s) + ". " + next;
     }},
};

}  // namespace

std::span<const THintRule> HintRules() {
  return kRules;
}

std::string RunLimitHint(const THintContext& c, const TStageRecord& cut) {
  const TRunFacts& f = c.Run.Facts();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(f.RunLimitMs) / 1000.0);
  std::string limit = seconds;
  while (limit.back() == '0') limit.pop_back();
  if (limit.back() == '.') limit.pop_back();
  limit += " s";
  if (!c.Do.RunLimit.empty()) limit += ", " + c.Do.RunLimit;
  std::string during;
  std::string after = ": it was ended there, and nothing more was sent.";
  if (cut.Kind == SK_Connect) {
    during = "while connecting to " + f.Host + ":" + f.Port +
             (f.Proxy.empty() ? "" : " through the " + f.Proxy + " " + f.ProxyAddress);
  } else if (cut.Kind == SK_Tls) {
    during = "during the TLS handshake";
  } else if (cut.Kind == SK_Message && cut.Command.empty()) {
    during = "while the message was being sent";
    after =
        ": it was ended there, and the message went without its final \".\", so the server "
        "discards it.";
  } else {
    during = std::string("while waiting for ") + StageRow(cut.Kind).ReplyName;
  }
  return "The run reached its time limit (" + limit + ") " + during + after;
}

}  // namespace qvx
