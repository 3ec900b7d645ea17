/*
 * Condenses an observed run into a text block about the server: greeting, EHLO offers, TLS and
 * certificate. ReadServerSummary walks the stage records in order, tracking whether TLS is up, and
 * passes each accepted EHLO reply to ReadEhloCapabilities. ServerSummaryLines formats that result
 * and takes the TLS and certificate facts straight from the observer.
 */
#include "diag/server_summary.h"

#include <ctime>

#include "codec/stringlist.h"
#include "codec/strutil.h"
#include "diag/verdict.h"
#include "smtp/reply_parse.h"

namespace qvx {

namespace {

// `upper` must already be upper-cased. The keyword has to end at a space, "=" or the end of the
// line, so "SIZE" and "SIZE 35882577" match but "SIZEX" does not.
bool StartsWithWord(const std::string& upper, const char* word) {
  const std::string_view w(word);
  return upper.rfind(w, 0) == 0 &&
         (upper.size() == w.size() || upper[w.size()] == ' ' || upper[w.size()] == '=');
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The last word has no space after it, so npos is cut to the text's size. In "PLAIN  LOGIN"
    // the second space gives end == pos, and no empty word is stored.
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

std::string Joined(const std::vector<std::string>& items, const char* gap) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : gap) + item;
  return text;
}

}  // namespace

TEhloSummary ReadEhloCapabilities(const std::vector<std::string>& capabilities, bool afterTls) {
  TEhloSummary e;
  e.AfterTls = afterTls;
  e.Capabilities = capabilities;
  for (const std::string& line : capabilities) {
    const std::string upper = UpperAscii(line);
    if (StartsWithWord(upper, "SIZE")) {
      e.SizeOffered = true;
      const std::vector<std::string> words = Words(line);
      // Eighteen digits always fit a 64-bit integer, so std::stoll cannot overflow. A longer or
      // non-numeric figure leaves Size untouched while SizeOffered stays true.
      if (words.size() > 1 && words[1].size() <= 18 &&
          words[1].find_first_not_of("0123456789") == std::string::npos)
        e.Size = std::stoll(words[1]);
    } else if (StartsWithWord(upper, "STARTTLS")) {
      e.StartTls = true;
    } else if (StartsWithWord(upper, "AUTH")) {
      // "AUTH PLAIN LOGIN", and the old form "AUTH=PLAIN LOGIN".
      std::vector<std::string> words = Words(line.substr(5));
      // A server may send both forms of the AUTH line; each mechanism is kept once, case ignored,
      // in its first spelling and order.
      for (const std::string& word : words) {
        bool known = false;
        for (const std::string& m : e.Auth) known = known || UpperAscii(m) == UpperAscii(word);
        if (!known) e.Auth.push_back(word);
      }
    }
  }
  return e;
}

TServerSummary ReadServerSummary(const TDeliveryObserver& run) {
  TServerSummary summary;
  // With TLS from the first byte, even the first EHLO is encrypted. Otherwise the flag turns true
  // at a successful TLS record, so in a STARTTLS run the EHLO before it is marked false and the
  // one after it true.
  bool tlsUp = run.Facts().FullSsl && run.Tls().Established;
  for (const TStageRecord& s : run.Stages()) {
    if (s.Kind == SK_Tls && s.Ok) tlsUp = true;
    if (s.Kind == SK_Greeting && s.Answered) summary.Greeting = s.Reply;
    if (s.Kind == SK_Ehlo && s.Ok)
      summary.Ehlo.push_back(
          ReadEhloCapabilities(CapabilityLines(TStringList(s.Reply)).Items(), tlsUp));
  }
  return summary;
}

std::vector<std::string> ServerSummaryLines(const TDeliveryObserver& run, std::int64_t now) {
  const TServerSummary summary = ReadServerSummary(run);
  std::vector<std::string> lines = {"Server"};
  lines.push_back("  Greeting: " +
                  (summary.Greeting.empty() ? std::string("(none)") : summary.Greeting.front()));
  for (std::size_t i = 1; i < summary.Greeting.size(); ++i)
    lines.push_back("            " + summary.Greeting[i]);
  const bool tlsAttempted = run.Tls().Attempted;
  for (const TEhloSummary& e : summary.Ehlo) {
    // Before and after mean something only if TLS was attempted; a plain run gets just "EHLO:".
    const std::string when = !tlsAttempted ? "" : e.AfterTls ? " after TLS" : " before TLS";
    lines.push_back("  EHLO" + when + ":");
    lines.push_back("    SIZE: " + (!e.SizeOffered ? std::string("not announced")
                                    : e.Size <= 0  ? std::string("announced, no limit given")
                                                   : std::to_string(e.Size) + " bytes"));
    lines.push_back(std::string("    STARTTLS: ") + (e.StartTls ? "offered" : "not offered"));
    lines.push_back("    AUTH: " +
                    (e.Auth.empty() ? std::string("not offered") : Joined(e.Auth, " ")));
    lines.push_back("    Capabilities: " + (e.Capabilities.empty() ? std::string("(none)")
                                                                   : Joined(e.Capabilities, ", ")));
  }
  // The summary holds accepted EHLO replies only, so an empty list needs a look at the records to
  // tell whether an EHLO was made at all.
  if (summary.Ehlo.empty())
    lines.push_back(FindStage(run, SK_Ehlo) != nullptr
                        ? "  EHLO: refused"
                        : "  EHLO: not sent (the run ended before it)");
  const TTlsSummary& tls = run.Tls();
  if (!tls.Attempted) {
    lines.push_back("  TLS: not used");
  } else if (!tls.Established) {
    lines.push_back("  TLS: failed (" + tls.Failure + ")");
  } else {
    lines.push_back("  TLS: " + tls.Protocol + ", " + tls.Cipher + " (" +
                    std::to_string(tls.CipherBits) + " bits)");
  }
  const TCertificateCard& card = run.Certificate();
  if (card.Present) {
    lines.push_back("  Certificate:");
    lines.push_back("    Subject: " + card.Subject);
    lines.push_back("    Issuer: " + card.Issuer);
    std::int64_t days = 0;
    std::string left;
    // The suffix stays empty when no day count can be had. Otherwise -3 gives "ran out 3 days ago"
    // and 0 gives "0 days left".
    if (CertificateDaysLeft(card, now, days))
      left = days < 0 ? ", ran out " + std::to_string(-days) + " days ago"
                      : ", " + std::to_string(days) + " days left";
    lines.push_back("    Valid: " + card.NotBefore + " to " + card.NotAfter + left);
    lines.push_back("    SHA-256: " + card.Sha256);
    lines.push_back("    Verification: " +
                    (card.Checked ? card.VerifyText + " (name checked: " + card.CheckedName + ")"
                                  : "off, the server's identity was not checked"));
  }
  return lines;
}

}  // namespace qvx
