#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "codec/maildate.h"
#include "codec/stringlist.h"
#include "mime/charset.h"

namespace qvx {

// Message priority; ordinals are fixed.
enum TMessPriority { MP_unknown, MP_low, MP_normal, MP_high };

// The message-level header of a mail: writes RFC 822 lines, texts outside 7-bit ASCII as
// RFC 2047 encoded words, and reads a received header block back. Derive from it to add
// fields; TMimeMess takes a factory for the derived class.
class TMessHeader {
 public:
  TMessHeader();
  virtual ~TMessHeader() = default;
  TMessHeader(const TMessHeader&) = delete;
  TMessHeader& operator=(const TMessHeader&) = delete;

  std::string From;    // bare address or display name with the address in angle brackets
  TStringList ToList;  // address texts; an item may hold several, separated by ";"
  TStringList CCList;
  std::string Subject;        // local set
  std::string Organization;   // local set
  TStringList CustomHeaders;  // complete lines, written as they are
  TDateTime Date;             // local; 0 = the current time, taken when the lines are written
  std::string XMailer;        // local set; non-ASCII words written as encoded words
  TMimeChar CharsetCode;      // set of all texts; SystemCharset at creation
  std::string ReplyTo;
  std::string MessageID;  // without angle brackets
  TMessPriority Priority = MP_unknown;

  // Takes one unfolded header line into its field; true when the line was taken (the
  // MIME-Version and Content-* lines are taken and ignored).
  virtual bool ReadHeaderLine(std::string_view line);
  // Empties every field but CharsetCode; Date becomes 0, Priority MP_unknown.
  virtual void ResetHeader();
  // Inserts at the top of `list` (lines already there stay below), from the top: From, To,
  // Subject, Date, CC, Organization, MIME-Version, X-mailer, Message-ID, Reply-To, Priority,
  // X-Priority, X-MSMAIL-Priority, CustomHeaders. Empty fields are left out; From, Date,
  // MIME-Version and X-mailer are always written. A Date of 0 is set to now and kept.
  // Nothing is folded here.
  virtual void WriteHeaderLines(TStringList& list);

  // Resets, then reads unfolded lines from the first until an empty one; lines no field
  // takes go to CustomHeaders. Priority: "Priority:", else "X-Priority:", else
  // "X-MSMAIL-Priority:".
  void ReadHeaderLines(const TStringList& lines);
  // The value after the first ":" up to its first space: 1,2 / urgent, high, highest ->
  // MP_high; 3 / normal, medium -> MP_normal; 4,5 / low, lowest, no-priority, non-urgent ->
  // MP_low; anything else MP_unknown.
  static TMessPriority ParsePriority(std::string_view line);

  // Mailer line written when XMailer is empty.
  static constexpr std::string_view kDefaultMailer = "Corvane Mail";

 private:
  TMessPriority priorityReading_ = MP_unknown;
  TMessPriority xPriorityReading_ = MP_unknown;
  TMessPriority msPriorityReading_ = MP_unknown;
};

}  // namespace qvx
