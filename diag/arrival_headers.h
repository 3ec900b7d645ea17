#pragma once

// What the receiving side wrote into the header of a delivered copy: the Received: chain with
// the time of each hop (RFC 5321 section 4.4), the Authentication-Results verdicts (RFC 8601)
// and the spam filters' fields. Read from the header's bytes alone; outside text, kept as it
// came (made safe where it is shown).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// One "Received:" field.
struct TReceivedHop {
  // The clauses as written, comments included ("mx.example ([192.0.2.1])"); empty when absent.
  std::string From;
  std::string By;
  std::string With;
  std::string Id;
  std::string For;
  std::string DateText;              // after the last ";"
  std::optional<std::int64_t> Time;  // DateText as Unix seconds, when it reads as a date
};

// One "method=result" of an Authentication-Results field.
struct TAuthVerdict {
  std::string AuthservId;  // who checked ("mx.example")
  std::string Method;      // lower-cased: "spf", "dkim", "dmarc", "arc", "iprev" ...
  std::string Result;      // lower-cased: "pass", "fail", "softfail", "none", "neutral" ...
  // reason="..." when given, else the comments after the result, joined.
  std::string Reason;
  std::string Properties;  // "smtp.mailfrom=example.com header.d=example.com"
};

// What the spam filters said: SpamAssassin's X-Spam-Flag / X-Spam-Status / X-Spam-Score,
// Rspamd's X-Rspamd-Score / X-Spamd-Result / X-Spam.
struct TSpamVerdict {
  std::optional<bool> Flag;         // taken for spam (YES / Yes / True), or not
  std::string Score;                // "5.2" as written; empty when none
  std::string Required;             // the filter's threshold, when it names one
  std::vector<std::string> Fields;  // the fields read, "Name: value" unfolded
};

struct TArrivalHeaders {
  // Oldest first (the header lists the newest first), at most kMostHops.
  std::vector<TReceivedHop> Hops;
  // In header order (the receiving side's own field first), at most kMostVerdicts.
  std::vector<TAuthVerdict> Verdicts;
  TSpamVerdict Spam;

  static constexpr std::size_t kMostHops = 100;
  static constexpr std::size_t kMostVerdicts = 100;
  static constexpr std::size_t kMostSpamFields = 20;
};

TArrivalHeaders ReadArrivalHeaders(std::string_view header);

// The first verdict for `method` ("spf"), the receiving side's; null when none.
const TAuthVerdict* FindVerdict(const TArrivalHeaders& headers, std::string_view method);
// A verdict that says the check failed: fail, softfail, permerror (RFC 8601 section 2.7).
bool VerdictFailed(const TAuthVerdict& verdict);

// An RFC 5322 date ("Tue, 7 May 2024 10:00:00 +0200 (CEST)", obsolete zone names included) as
// Unix seconds; none when it does not read as one.
std::optional<std::int64_t> ParseRfc5322Date(std::string_view text);

// The fields of a header, unfolded (each continuation line joined with one space for its leading
// blanks), line ends removed; at most `most`.
std::vector<std::string> HeaderFields(std::string_view header, std::size_t most = 100000);

}  // namespace qvx
