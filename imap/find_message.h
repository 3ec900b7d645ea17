#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

class TIMAPSend;

// Finding a delivered mail again in the recipient's mailbox by its Message-ID, waiting for it
// to arrive, reading its header without marking it seen, then deleting it if asked.

enum TFoundIn { FI_None, FI_Folder, FI_Junk };

enum TDeleteOutcome {
  DO_NotAsked,   // kept, as asked
  DO_Deleted,    // UID STORE +FLAGS (\Deleted) and UID EXPUNGE both succeeded
  DO_NoUidPlus,  // kept: without UIDPLUS only a plain EXPUNGE could remove it, and that would
                 // remove whatever else the user had marked \Deleted as well
  DO_Failed      // asked and tried, refused (FindResult's Error says why)
};

struct TFindRequest {
  std::string Folder = "INBOX";
  // The Message-ID header's value, angle brackets included ("<x.1@host.example>").
  std::string MessageId{};
  // When set, the mail looked for is instead the delivery report (RFC 3464) of the message sent
  // with this ENVID (RFC 3461, as it went out on MAIL FROM): found by UID SEARCH BODY, fetched
  // whole, and taken when its Original-Envelope-Id is this one (ReportHasEnvelopeId).
  std::string EnvelopeId{};
  // How long to wait for the mail, from the first search.
  std::int32_t WaitMs = 60000;
  // Time between two searches (IDLE: between two searches of the junk folder).
  std::int32_t PollMs = 2000;
  bool SearchJunk = true;
  bool Delete = true;
};

struct TJunkFolder {
  std::string Name;  // empty: none found
  bool BySpecialUse = false;
};

struct TFindResult {
  // The search ran to its end (the mail found, or the wait over) with every command answered.
  bool Completed = false;
  TFoundIn FoundIn = FI_None;
  std::string Mailbox;  // where it was found
  TJunkFolder Junk;     // the junk folder searched beside the folder
  std::uint32_t Uid = 0;
  std::uint32_t UidValidity = 0;
  std::string Header;   // as fetched (BODY.PEEK[HEADER]), line ends as the server sent them
  std::string Message;  // a delivery report: the whole message (BODY.PEEK[]); else empty
  std::vector<std::string> Flags;
  TDeleteOutcome Deletion = DO_NotAsked;
  bool UsedIdle = false;      // the wait listened with IDLE on the folder
  std::int32_t Rounds = 0;    // searches of the folder
  std::int64_t WaitedMs = 0;  // from the first search to the find (or to the end of the wait)
  // TickNow() when the search that found the mail was answered (0: not found).
  std::uint32_t FoundTick = 0;
  // Why it did not complete, or why the deletion failed (the client's ErrorText).
  std::string Error;
};

// The junk folder of the logged-in client's account, other than `folder`: the first selectable
// mailbox flagged \Junk (RFC 6154; LIST ... RETURN (SPECIAL-USE) when SPECIAL-USE or
// LIST-EXTENDED is offered, a plain LIST when not or when that is refused), else the first
// named "Junk" or "Spam" (ASCII case-insensitive; a whole name before a last level of one:
// "Junk" before "INBOX.Junk"). False when no LIST was answered; `junk` is then empty.
bool FindJunkFolder(TIMAPSend& client, std::string_view folder, TJunkFolder& junk);

// Searches `request.Folder` and, when asked and found, the junk folder for the mail, until it
// is found or WaitMs has passed:
//   round:   SELECT folder, UID SEARCH HEADER Message-ID <id>, (EXAMINE/SELECT junk, the same)
//   between: with IDLE offered, IDLE on the folder for PollMs (a new message there ends it at
//            once, and the next round searches again); else a pause of PollMs.
// Each UID found is checked by its fetched header (HeaderHasMessageId), so a server's substring
// match on another mail is never taken (nor deleted). The mailboxes are opened read-only
// (EXAMINE) unless a deletion is asked for and UIDPLUS is offered. Needs a logged-in client.
TFindResult FindMessage(TIMAPSend& client, const TFindRequest& request);

// The message holds an Original-Envelope-Id field (in its delivery-status part; name ASCII
// case-insensitive, folded lines joined) whose value, xtext-decoded and without the blanks
// around it, is exactly `envelopeId` decoded the same way.
bool ReportHasEnvelopeId(std::string_view message, std::string_view envelopeId);

// The header holds a Message-ID field (name ASCII case-insensitive, folded lines joined) whose
// value, without the blanks around it, is exactly `messageId`.
bool HeaderHasMessageId(std::string_view header, std::string_view messageId);

}  // namespace qvx
