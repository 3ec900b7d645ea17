#pragma once

// Test mails as users type them on a UTF-8 desktop (Czech, German, Polish, Russian, Greek,
// Japanese, emoji, a long subject, several recipients), and the checks every delivered copy
// must pass when a receiving program reads it back (tests/support/mail_reader.h).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mail_reader.h"

namespace qvx::test {

// The locales a test mail is composed under: a UTF-8 one, and C (LANG=C, nothing else set),
// whose ASCII codeset stands for UTF-8 as well.
struct TLocaleCase {
  const char* Name;
  const char* LcAll;  // nullptr: unset
  const char* Lang;   // nullptr: unset
};
// LC_ALL outranks LANG, so the second case leaves it unset to let LANG=C take effect.
inline constexpr TLocaleCase kLocaleCases[] = {
    {"UTF-8 locale", "C.UTF-8", "C.UTF-8"},
    {"LANG=C", nullptr, "C"},
};

// Sets LC_ALL, LC_CTYPE and LANG for its lifetime (child processes inherit them) and restores
// them afterwards.
class TLocaleEnvironment {
 public:
  // Changes the environment of the whole process, so no other thread should read or write it at
  // that moment. It does not call setlocale: a locale already active in this process stays as it
  // was.
  explicit TLocaleEnvironment(const TLocaleCase& locale) {
    Set("LC_ALL", locale.LcAll);
    // LC_CTYPE outranks LANG for the character set, so a value inherited from the shell would hide
    // LANG=C.
    Set("LC_CTYPE", nullptr);
    Set("LANG", locale.Lang);
  }
  ~TLocaleEnvironment() {
    // Going backwards puts the oldest value of a name back last, which would matter if one name
    // were set twice; the three names set here differ.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // A variable that was set but empty comes back empty, and one that was not set is removed
      // again.
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  // A copy would restore the same variables a second time, perhaps after they had been changed
  // again.
  TLocaleEnvironment(const TLocaleEnvironment&) = delete;
  TLocaleEnvironment& operator=(const TLocaleEnvironment&) = delete;

 private:
  void Set(const char* name, const char* value) {
    const char* old = ::getenv(name);
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct TTypedMail {
  const char* Name = "";
  std::string To{}, Cc{}, Subject{}, Body{}, FileName{};
  std::vector<std::string> ToNames{}, CcNames{};  // display names as typed; "" for none
  std::vector<std::string> Recipients{};          // the header's, and the envelope's: To, CC
  // The set of the text part, which holds every field: the first preferred set that keeps
  // them all, else UTF-8.
  std::string BodyCharset{};
  std::string From = "tester@example.test";
  std::string FromName{};                      // its display name; "" for none
  std::string Sender = "tester@example.test";  // its bare address: MAIL FROM and the header's
  std::string Bcc{};                           // the blind copies as typed
  std::vector<std::string> BccRecipients{};    // the envelope's after To and CC, nowhere else
};

// Repeats the words character by character. One round is 39 characters in 54 UTF-8 bytes, so 400
// characters are ten rounds plus the first ten characters, 554 bytes in all.
inline std::string LongCzechSubject() {
  // 400 characters (not bytes) of the words of a Czech pangram.
  const std::string words =
      "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 "
      "\u00fap\u011bl \u010f\u00e1belsk\u00e9 \u00f3dy ";
  std::string text;
  std::size_t i = 0;
  for (int characters = 0; characters < 400; ++characters) {
    // Continuation bytes have the top bits 10. The second character is C5 99: 0x99 & 0xC0 is 0x80,
    // so end moves from 2 to 3 and both bytes are copied together. Cutting between them would
    // leave invalid UTF-8.
    std::size_t end = i + 1;  // one whole character: lead byte and continuation bytes
    while (end < words.size() && (static_cast<unsigned char>(words[end]) & 0xC0) == 0x80) ++end;
    text.append(words, i, end - i);
    // After the last byte end is 54, which wraps to 0; the space closing the words separates one
    // round from the next.
    i = end % words.size();
  }
  // A space at the end of a header could get lost on the way. Replacing it keeps the character
  // count. At 400 characters the text ends in "u" and stays as it is; at 390 it would end in a
  // space.
  if (text.back() == ' ') text.back() = 'x';
  return text;
}

inline std::vector<TTypedMail> TypedMails() {
  return {
      {.Name = "Czech with quotes and a dash",
       .To = "Petr Dvo\u0159\u00e1k <petr@example.test>",
       .Subject = "Sch\u016fzka \u201ev pond\u011bl\u00ed\u201c",
       .Body = "\u201eDobr\u00fd den\u201c \u2013 \u0159ekl",
       .FileName = "Z\u00e1pis z porady.txt",
       .ToNames = {"Petr Dvo\u0159\u00e1k"},
       .Recipients = {"petr@example.test"},
       .BodyCharset = "utf-8"},
      {.Name = "Czech letters only, two To, one CC",
       .To = "Bo\u017eena N\u011bmcov\u00e1 <bozena@example.test>; ruzena@example.test",
       .Cc = "\u0158eho\u0159 \u0160\u0165astn\u00fd <rehor@example.test>",
       .Subject = "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148",
       .Body = "Ahoj, pos\u00edl\u00e1m p\u0159\u00edlohu.",
       .FileName = "P\u0159\u00edloha \u010d. 1.txt",
       .ToNames = {"Bo\u017eena N\u011bmcov\u00e1", ""},
       .CcNames = {"\u0158eho\u0159 \u0160\u0165astn\u00fd"},
       .Recipients = {"bozena@example.test", "ruzena@example.test", "rehor@example.test"},
       .BodyCharset = "iso-8859-2"},
      {.Name = "German with euro sign and sharp s",
       .To = "J\u00fcrgen Gro\u00df <juergen@example.test>",
       .Subject = "Gr\u00fc\u00dfe \u2013 5 \u20ac",
       .Body = "Die Stra\u00dfe kostet 5 \u20ac",
       .FileName = "\u00dcbersicht \u20ac.txt",
       .ToNames = {"J\u00fcrgen Gro\u00df"},
       .Recipients = {"juergen@example.test"},
       .BodyCharset = "utf-8"},
      {.Name = "German in Latin-1",
       .To = "B\u00e4rbel M\u00fcller <baerbel@example.test>",
       .Subject = "Gr\u00fc\u00dfe aus K\u00f6ln",
       .Body = "Sch\u00f6ne Stra\u00dfe",
       .FileName = "\u00dcbersicht.txt",
       .ToNames = {"B\u00e4rbel M\u00fcller"},
       .Recipients = {"baerbel@example.test"},
       .BodyCharset = "iso-8859-1"},
      {.Name = "Polish",
       .To = "Zofia Ka\u0142u\u017cna <zofia@example.test>",
       .Subject = "Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144",
       .Body = "Dzie\u0144 dobry, \u0142\u0105cz\u0119 pozdrowienia",
       .FileName = "\u0141\u00f3d\u017a.txt",
       .ToNames = {"Zofia Ka\u0142u\u017cna"},
       .Recipients = {"zofia@example.test"},
       .BodyCharset = "iso-8859-2"},
      {.Name = "Russian",
       .To = "\u041c\u0430\u0440\u0438\u044f \u0421\u0438\u0434\u043e\u0440\u043e\u0432\u0430 "
             "<maria@example.test>",
       .Subject = "\u041f\u0440\u043e\u0432\u0435\u0440\u043a\u0430 \u043f\u043e\u0447\u0442\u044b",
       .Body = "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! \u0412\u0441\u0451 "
               "\u0440\u0430\u0431\u043e\u0442\u0430\u0435\u0442.",
       .FileName = "\u041e\u0442\u0447\u0451\u0442.txt",
       .ToNames =
           {"\u041c\u0430\u0440\u0438\u044f \u0421\u0438\u0434\u043e\u0440\u043e\u0432\u0430"},
       .Recipients = {"maria@example.test"},
       .BodyCharset = "iso-8859-5"},
      {.Name = "Greek",
       .To = "\u0393\u03b9\u03ce\u03c1\u03b3\u03bf\u03c2 <giorgos@example.test>",
       .Subject = "\u0394\u03bf\u03ba\u03b9\u03bc\u03ae \u03b1\u03bb\u03bb\u03b7\u03bb\u03bf"
                  "\u03b3\u03c1\u03b1\u03c6\u03af\u03b1\u03c2",
       .Body = "\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03ba\u03cc\u03c3\u03bc\u03b5",
       .FileName = "\u0391\u03c1\u03c7\u03b5\u03af\u03bf.txt",
       .ToNames = {"\u0393\u03b9\u03ce\u03c1\u03b3\u03bf\u03c2"},
       .Recipients = {"giorgos@example.test"},
       .BodyCharset = "iso-8859-7"},
      {.Name = "Japanese",
       .To = "\u5c71\u7530\u592a\u90ce <taro@example.test>",
       .Subject = "\u30c6\u30b9\u30c8\u30e1\u30fc\u30eb\u306e\u4ef6\u540d",
       .Body = "\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\u3002",
       .FileName = "\u5831\u544a\u66f8.txt",
       .ToNames = {"\u5c71\u7530\u592a\u90ce"},
       .Recipients = {"taro@example.test"},
       .BodyCharset = "iso-2022-jp"},
      {.Name = "emoji",
       .To = "Eva \U0001F600 <eva@example.test>",
       .Subject = "Party \U0001F389 tonight",
       .Body = "See you \U0001F44B",
       .FileName = "plan \U0001F4CE.txt",
       .ToNames = {"Eva \U0001F600"},
       .Recipients = {"eva@example.test"},
       .BodyCharset = "utf-8"},
      {.Name = "400-character subject, three To with and without names, two CC",
       .To = "Anna Kr\u00e1lov\u00e1 <anna@example.test>; bob@example.test; "
             "\"Nov\u00e1k, Jan\" <jan@example.test>",
       .Cc = "cc1@example.test; Cec\u00edlie <cc2@example.test>",
       .Subject = LongCzechSubject(),
       .Body = "Dlouh\u00fd p\u0159edm\u011bt",
       .FileName = "Setting.txt",
       .ToNames = {"Anna Kr\u00e1lov\u00e1", "", "Nov\u00e1k, Jan"},
       .CcNames = {"", "Cec\u00edlie"},
       .Recipients = {"anna@example.test", "bob@example.test", "jan@example.test",
                      "cc1@example.test", "cc2@example.test"},
       .BodyCharset = "iso-8859-2"},
      {.Name = "three To and two CC named with commas, escaped quotes and accents",
       .To = "\"O'Brien \\\"Bob\\\"\" <bob@example.test>; \"Nov\u00e1k, Jan\" <jan@example.test>; "
             "\u0141ukasz \u017b\u00f3\u0142\u0107 <lukasz@example.test>",
       .Cc = "\"Smith, \\\"Jr.\\\" Anna\" <anna@example.test>; \u0160\u00e1rka "
             "Nov\u00e1kov\u00e1 <sarka@example.test>",
       .Subject = "T\u0159i adres\u00e1ti, dv\u011b kopie",
       .Body = "Zdrav\u00edm v\u0161echny",
       .FileName = "Setting.txt",
       .ToNames = {"O'Brien \"Bob\"", "Nov\u00e1k, Jan", "\u0141ukasz \u017b\u00f3\u0142\u0107"},
       .CcNames = {"Smith, \"Jr.\" Anna", "\u0160\u00e1rka Nov\u00e1kov\u00e1"},
       .Recipients = {"bob@example.test", "jan@example.test", "lukasz@example.test",
                      "anna@example.test", "sarka@example.test"},
       .BodyCharset = "iso-8859-2"},
      {.Name = "Czech sender with a display name, two blind copies",
       .To = "Petr Nov\u00e1k <petr@example.test>",
       .Subject = "Skryt\u00e1 kopie",
       .Body = "Kopie jde i jinam \u2013 skryt\u011b",
       .FileName = "Setting.txt",
       .ToNames = {"Petr Nov\u00e1k"},
       .Recipients = {"petr@example.test"},
       .BodyCharset = "utf-8",
       .From = "Jana Dvo\u0159\u00e1kov\u00e1 <jana@example.cz>",
       .FromName = "Jana Dvo\u0159\u00e1kov\u00e1",
       .Sender = "jana@example.cz",
       .Bcc = "skryta@example.test; Druh\u00e1 Skryt\u00e1 <druha@example.test>",
       .BccRecipients = {"skryta@example.test", "druha@example.test"}},
      {.Name = "plain ASCII, two To without names, two CC",
       .To = "bob@example.test; carol@example.test",
       .Cc = "Dave Smith <dave@example.test>; erin@example.test",
       .Subject = "Plain test 1.0",
       .Body = "hello",
       .FileName = "Setting.txt",
       .ToNames = {"", ""},
       .CcNames = {"Dave Smith", ""},
       .Recipients = {"bob@example.test", "carol@example.test", "dave@example.test",
                      "erin@example.test"},
       .BodyCharset = "iso-8859-1"},
  };
}

// Every header line 7-bit and at most 998 characters, every encoded word at most 75.
inline void ExpectWellFormedLines(const std::string& content) {
  // Read as unsigned char, since a signed char would make 8-bit bytes negative and the comparison
  // would miss them.
  for (unsigned char c : content) {
    if (c >= 0x80) {
      ADD_FAILURE() << "8-bit byte in the mail";
      // One report is enough; a mail sent as raw UTF-8 would otherwise fail once for every such
      // byte.
      break;
    }
  }
  for (const std::string& line : TextLines(content)) {
    // Applies to every line TextLines returns, body lines included. The message shows just the
    // first 80 characters.
    EXPECT_LE(line.size(), 998u) << line.substr(0, 80);
    std::size_t at = 0;
    while ((at = line.find("=?", at)) != std::string::npos) {
      // Steps over the question marks after the character set and the encoding before looking for
      // the end, because encoded text may itself begin with "=". In "=?utf-8?Q?=C5=99?=" a search
      // from the start would stop at index 9; this one begins at 10 and finds 16, giving a length
      // of 18.
      const std::size_t end = line.find("?=", line.find('?', line.find('?', at + 2) + 1) + 1);
      if (end == std::string::npos) break;
      EXPECT_LE(end + 2 - at, 75u) << line.substr(at, end + 2 - at);
      // Goes on behind this word, so that several words on one line are measured separately.
      at = end + 2;
    }
  }
}

// A delivered copy of `typed` read back: no defect, and what was typed wherever it shows.
inline void ExpectReadBackAsTyped(const TTypedMail& typed, const TMailReadBack& back,
                                  const std::vector<std::string>& recipients) {
  EXPECT_EQ(back.Error, "");
  EXPECT_EQ(back.Defects, std::vector<std::string>{});
  EXPECT_EQ(back.Subject, typed.Subject);
  EXPECT_EQ(back.FromNames, std::vector<std::string>{typed.FromName});
  EXPECT_EQ(back.FromAddresses, std::vector<std::string>{typed.Sender});
  EXPECT_EQ(back.ToNames, typed.ToNames);
  EXPECT_EQ(back.CcNames, typed.CcNames);
  std::vector<std::string> listed = back.ToAddresses;
  listed.insert(listed.end(), back.CcAddresses.begin(), back.CcAddresses.end());
  EXPECT_EQ(listed, typed.Recipients);  // the header names every envelope recipient but Bcc
  std::vector<std::string> envelope = typed.Recipients;
  envelope.insert(envelope.end(), typed.BccRecipients.begin(), typed.BccRecipients.end());
  EXPECT_EQ(recipients, envelope);
  EXPECT_EQ(back.BodyCharset, typed.BodyCharset);
  const std::vector<std::string> lines = TextLines(back.Body);
  EXPECT_NE(std::find(lines.begin(), lines.end(), typed.Body), lines.end()) << back.Body;
  EXPECT_NE(std::find(lines.begin(), lines.end(), typed.Subject), lines.end()) << back.Body;
  EXPECT_EQ(back.FileNames, std::vector<std::string>{typed.FileName});
  EXPECT_EQ(back.Descriptions, std::vector<std::string>{"Attached file: " + typed.FileName});
}

// The encoded lines of the mail's quoted-printable parts: from the empty line after such a
// part's Content-Transfer-Encoding field to its next boundary line.
inline std::vector<std::string> QuotedPrintableLines(const std::string& content) {
  std::vector<std::string> encoded;
  bool header = false, body = false;
  for (const std::string& line : TextLines(content)) {
    if (line.rfind("--", 0) == 0) {
      header = body = false;
    } else if (body) {
      encoded.push_back(line);
    } else if (line == "Content-Transfer-Encoding: Quoted-printable") {
      header = true;
    } else if (header && line.empty()) {
      body = true;
    }
  }
  return encoded;
}

// What a delivered copy must be beyond its fields, as the reader `back` sees it: MAIL FROM the
// bare address, a Message-ID of the sender's domain, no byte-order mark, quoted-printable lines
// of at most 76 characters, and the blind copies nowhere in the mail (in no field and no decoded
// part, the attachment included).
inline void ExpectCleanDelivery(const TTypedMail& typed, const std::string& content,
                                const TMailReadBack& back, const std::string& mailFrom) {
  EXPECT_EQ(mailFrom, typed.Sender);
  const std::string domain = typed.Sender.substr(typed.Sender.rfind('@') + 1);
  const std::string& id = back.MessageId;
  EXPECT_TRUE(id.size() > domain.size() + 3 && id.front() == '<' &&
              id.find_first_of(" \"") == std::string::npos &&
              id.compare(id.size() - domain.size() - 2, std::string::npos, "@" + domain + ">") == 0)
      << id;
  EXPECT_EQ(content.find("=EF=BB=BF"), std::string::npos);
  EXPECT_EQ(back.Body.find("\xEF\xBB\xBF"), std::string::npos);
  const std::vector<std::string> encoded = QuotedPrintableLines(content);
  EXPECT_FALSE(encoded.empty());
  for (const std::string& line : encoded) EXPECT_LE(line.size(), 76u) << line;
  std::vector<std::string> hidden = typed.BccRecipients;
  if (!typed.Bcc.empty()) hidden.push_back(typed.Bcc);
  for (const std::string& text : hidden) {
    EXPECT_EQ(content.find(text), std::string::npos) << text;
    for (const std::string& part : back.Parts)
      EXPECT_EQ(part.find(text), std::string::npos) << text << " in\n" << part;
  }
}

}  // namespace qvx::test
