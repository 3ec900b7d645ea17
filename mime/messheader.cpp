/*
 * Turns the header fields of a mail into text lines and reads such lines back into the fields.
 * Writing inserts each line at the top of the list, so the code runs from the lowest line to the
 * highest. Reading resets the fields, unfolds line by line and offers each to the virtual
 * ReadHeaderLine; what it declines is kept as a custom header. Priority is settled only after the
 * last line, from up to three separate readings. CharsetCode must be set before either direction,
 * as texts are converted from or to it.
 */
#include "mime/messheader.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "codec/strutil.h"
#include "mime/inline_encoding.h"

namespace qvx {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string HeaderValue(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return TrimBlanks(line.substr(colon + 1));
}

// Address forms joined by ", "; an empty form still adds its separator once the text has begun.
// An item may hold several ";"-separated addresses (the form's fields do); each becomes an
// address of the list.
std::string JoinAddresses(const TStringList& list, TMimeChar charset) {
  std::string joined;
  for (const std::string& item : list) {
    std::string form = InlineEncodeAddressList(item, charset);
    if (joined.empty()) {
      joined = std::move(form);
    } else {
      joined += ", ";
      joined += form;
    }
  }
  return joined;
}

// Splits before decoding, so a comma hidden in an encoded word, as in "=?UTF-8?Q?Doe=2C_Jane?=
// <j@x>", does not cut the address in two. Entries are appended, so a repeated To or CC line
// extends the list.
void ReadAddressList(std::string_view value, TStringList& list, TMimeChar charset) {
  while (!value.empty()) {
    // FetchQuoted has to shorten value on each pass, as nothing else ends the loop.
    const std::string item = TrimBlanks(FetchQuoted(value, ",", "\""));
    std::string decoded = InlineDecodeText(item, charset);
    if (!decoded.empty()) list.Add(std::move(decoded));
  }
}

}  // namespace

TMessHeader::TMessHeader() : CharsetCode(SystemCharset()) {}

// The three private priority readings are not touched here; ReadHeaderLines clears them itself.
void TMessHeader::ResetHeader() {
  From.clear();
  ToList.Clear();
  CCList.Clear();
  Subject.clear();
  Organization.clear();
  CustomHeaders.Clear();
  XMailer.clear();
  ReplyTo.clear();
  MessageID.clear();
  Date = TDateTime(0);
  Priority = MP_unknown;
}

void TMessHeader::WriteHeaderLines(TStringList& list) {
  // Stored in the field, so writing the same header again gives the same date.
  if (Date.Value == 0) Date = NowLocal();
  // Runs from the last to the first because each insert lands above the one before, which keeps
  // the custom lines in their own order. Counting i down to 1 and using i - 1 avoids wrapping the
  // unsigned index.
  for (std::size_t i = CustomHeaders.Count(); i > 0; --i) {
    if (!CustomHeaders[i - 1].empty()) list.Insert(0, CustomHeaders[i - 1]);
  }
  // MP_normal and MP_unknown both write nothing, so a normal priority reads back as MP_unknown.
  if (Priority == MP_low) {
    list.Insert(0, "X-MSMAIL-Priority: low");
    list.Insert(0, "X-Priority: 5");
    list.Insert(0, "Priority: non-urgent");
  } else if (Priority == MP_high) {
    list.Insert(0, "X-MSMAIL-Priority: High");
    list.Insert(0, "X-Priority: 1");
    list.Insert(0, "Priority: urgent");
  }
  if (!ReplyTo.empty())
    list.Insert(0, "Reply-To: " + OutgoingAddress(ExtractMailAddress(ReplyTo), CharsetCode));
  if (!MessageID.empty()) list.Insert(0, "Message-ID: <" + TrimSpaces(MessageID) + ">");
  list.Insert(0, "X-mailer: " + (XMailer.empty() ? std::string(kDefaultMailer)
                                                 : InlineEncodeFreeText(XMailer, CharsetCode)));
  list.Insert(0, "MIME-Version: 1.0 (produced by Corvane)");
  if (!Organization.empty()) {
    list.Insert(0, "Organization: " + InlineEncodeText(Organization, CharsetCode));
  }
  // The joined text is tested, not the list, so a list holding only blank items writes no line.
  if (std::string cc = JoinAddresses(CCList, CharsetCode); !cc.empty()) list.Insert(0, "CC: " + cc);
  list.Insert(0, "Date: " + MailDateTime(Date));
  if (!Subject.empty()) list.Insert(0, "Subject: " + InlineEncodeText(Subject, CharsetCode));
  if (std::string to = JoinAddresses(ToList, CharsetCode); !to.empty()) list.Insert(0, "To: " + to);
  list.Insert(0, "From: " + InlineEncodeAddress(From, CharsetCode));
}

// Names are compared in upper case while the value comes from the original line and keeps its
// case. Each prefix is matched from the start of the line and includes the colon, so "TO:" cannot
// take a Reply-To line and the order of the tests is free. For a repeated single-value field the
// last line wins.
bool TMessHeader::ReadHeaderLine(std::string_view line) {
  const std::string upper = UpperAscii(line);
  const std::string value = HeaderValue(line);
  if (StartsWith(upper, "X-MAILER:")) {
    XMailer = InlineDecodeText(value, CharsetCode);
  } else if (StartsWith(upper, "FROM:")) {
    From = InlineDecodeText(value, CharsetCode);
  } else if (StartsWith(upper, "SUBJECT:")) {
    Subject = InlineDecodeText(value, CharsetCode);
  } else if (StartsWith(upper, "ORGANIZATION:")) {
    Organization = InlineDecodeText(value, CharsetCode);
  } else if (StartsWith(upper, "REPLY-TO:")) {
    ReplyTo = InlineDecodeText(value, CharsetCode);
  } else if (StartsWith(upper, "TO:")) {
    ReadAddressList(value, ToList, CharsetCode);
  } else if (StartsWith(upper, "CC:")) {
    ReadAddressList(value, CCList, CharsetCode);
  } else if (StartsWith(upper, "DATE:")) {
    Date = ParseMailDateTime(value);
  } else if (StartsWith(upper, "MESSAGE-ID:")) {
    MessageID = ExtractMailAddress(value);
  } else if (StartsWith(upper, "PRIORITY:")) {
    // Only noted here, since the three priority lines may come in any order. ParsePriority gets
    // the whole line because it removes the field name itself.
    priorityReading_ = ParsePriority(line);
  } else if (StartsWith(upper, "X-PRIORITY:")) {
    xPriorityReading_ = ParsePriority(line);
  } else if (StartsWith(upper, "X-MSMAIL-PRIORITY:")) {
    msPriorityReading_ = ParsePriority(line);
  } else {
    // Taking these lines keeps them out of CustomHeaders; otherwise writing the header again would
    // repeat them beside the MIME lines made for the new message.
    return StartsWith(upper, "MIME-VERSION:") || StartsWith(upper, "CONTENT-TYPE:") ||
           StartsWith(upper, "CONTENT-DESCRIPTION:") || StartsWith(upper, "CONTENT-DISPOSITION:") ||
           StartsWith(upper, "CONTENT-ID:") || StartsWith(upper, "CONTENT-TRANSFER-ENCODING:");
  }
  return true;
}

void TMessHeader::ReadHeaderLines(const TStringList& lines) {
  ResetHeader();
  priorityReading_ = xPriorityReading_ = msPriorityReading_ = MP_unknown;
  std::size_t index = 0;
  while (index < lines.Count()) {
    // UnfoldHeaderLine moves index past the lines it joins, which is what advances this loop.
    std::string line = UnfoldHeaderLine(lines, index);
    if (line.empty()) break;
    if (!ReadHeaderLine(line)) CustomHeaders.Add(std::move(line));
  }
  // An unreadable value counts as absent: "Priority: soon" with "X-Priority: 1" still gives
  // MP_high.
  if (priorityReading_ != MP_unknown) {
    Priority = priorityReading_;
  } else if (xPriorityReading_ != MP_unknown) {
    Priority = xPriorityReading_;
  } else if (msPriorityReading_ != MP_unknown) {
    Priority = msPriorityReading_;
  }
}

TMessPriority TMessHeader::ParsePriority(std::string_view line) {
  // Cutting at the space drops a trailing remark, so "X-Priority: 1 (Highest)" is read as "1".
  const std::string value = TextBefore(HeaderValue(line), " ");
  if (value.empty()) return MP_unknown;
  bool digits = true;
  for (unsigned char c : value) digits = digits && std::isdigit(c) != 0;
  if (digits) {
    long number = 0;
    // Capped at every digit: "99999" runs 9, 99, 999, 1000, 1000 and ends as MP_unknown, while
    // "01" counts as 1.
    for (char c : value) number = std::min(number * 10 + (c - '0'), 1000L);  // no overflow
    switch (number) {
      case 1:
      case 2:
        return MP_high;
      case 3:
        return MP_normal;
      case 4:
      case 5:
        return MP_low;
      default:
        return MP_unknown;
    }
  }
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "urgent" || lower == "high" || lower == "highest") return MP_high;
  if (lower == "normal" || lower == "medium") return MP_normal;
  if (lower == "low" || lower == "lowest" || lower == "no-priority" || lower == "non-urgent") {
    return MP_low;
  }
  return MP_unknown;
}

}  // namespace qvx
