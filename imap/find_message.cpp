#include "imap/find_message.h"

#include <algorithm>

#include "codec/deadline.h"
#include "codec/strutil.h"
#include "imap/imapsend.h"

namespace qvx {

namespace {

// UIDs of one search whose headers are checked; a Message-ID is meant to be unique, so more
// matches than this mean the server matches loosely and the rest are others' mails anyway.
constexpr std::size_t kMaxCandidates = 8;

bool HasFlag(const TImapListEntry& box, std::string_view flag) {
  const std::string want = UpperAscii(flag);
  return std::any_of(box.Flags.begin(), box.Flags.end(),
                     [&](const std::string& f) { return UpperAscii(f) == want; });
}

bool Selectable(const TImapListEntry& box) {
  return !HasFlag(box, "\\Noselect") && !HasFlag(box, "\\NonExistent");
}

// INBOX is one mailbox in any case (RFC 3501 section 5.1); other names are compared as sent.
bool SameMailbox(std::string_view a, std::string_view b) {
  if (UpperAscii(a) == "INBOX") return UpperAscii(b) == "INBOX";
  return a == b;
}

std::string LastLevel(const TImapListEntry& box) {
  if (box.Delimiter.empty()) return box.Name;
  const std::size_t cut = box.Name.rfind(box.Delimiter);
  return cut == std::string::npos ? box.Name : box.Name.substr(cut + box.Delimiter.size());
}

class TFinder {
 public:
  TFinder(TIMAPSend& client, const TFindRequest& request, TFindResult& result)
      : client_(client), request_(request), result_(result) {}

  // One mailbox: open it, search, check the candidates' headers. False when a command failed
  // (the result's Error says why); `found` when the mail is there.
  bool Search(const std::string& mailbox, bool& found) {
    found = false;
    // Searching the selected mailbox again needs no new SELECT: each command brings the
    // server's news of it.
    const bool open = client_.Selected() == mailbox && client_.SelectedReadOnly() == ReadOnly();
    if (!open && !client_.SelectMailbox(mailbox, ReadOnly())) return Failed();
    std::vector<std::uint32_t> uids;
    if (!client_.SearchHeader("Message-ID", request_.MessageId, uids)) return Failed();
    if (uids.size() > kMaxCandidates) uids.resize(kMaxCandidates);
    for (const std::uint32_t uid : uids) {
      TImapFetch fetch;
      // A UID gone between the search and the fetch (expunged elsewhere) is no failure.
      if (!client_.FetchHeader(uid, fetch)) {
        if (!client_.SessionEnd().empty() || client_.LastTagged().Status != IS_Ok) return Failed();
        continue;
      }
      if (!HeaderHasMessageId(fetch.Header, request_.MessageId)) continue;
      found = true;
      result_.Mailbox = mailbox;
      result_.Uid = uid;
      result_.UidValidity = client_.UidValidity();
      result_.Header = std::move(fetch.Header);
      result_.Flags = std::move(fetch.Flags);
      return true;
    }
    return true;
  }

  void Delete() {
    if (!request_.Delete) return;
    if (!client_.HasCapability("UIDPLUS")) {
      result_.Deletion = DO_NoUidPlus;
      return;
    }
    if (client_.SelectedReadOnly()) {
      result_.Deletion = DO_Failed;
      result_.Error = "The mailbox was opened read-only, so the mail could not be deleted";
      return;
    }
    const bool deleted =
        client_.AddFlags(result_.Uid, "\\Deleted") && client_.ExpungeUid(result_.Uid);
    result_.Deletion = deleted ? DO_Deleted : DO_Failed;
    if (!deleted) result_.Error = client_.ErrorText();
  }

 private:
  bool ReadOnly() const { return !request_.Delete || !client_.HasCapability("UIDPLUS"); }
  bool Failed() {
    result_.Error = client_.ErrorText();
    return false;
  }

  TIMAPSend& client_;
  const TFindRequest& request_;
  TFindResult& result_;
};

}  // namespace

bool HeaderHasMessageId(std::string_view header, std::string_view messageId) {
  const std::string want = TrimBlanks(messageId);
  if (want.empty()) return false;
  std::string field;
  auto matches = [&] {
    const std::size_t colon = field.find(':');
    return colon != std::string::npos &&
           UpperAscii(TrimBlanks(field.substr(0, colon))) == "MESSAGE-ID" &&
           TrimBlanks(std::string_view(field).substr(colon + 1)) == want;
  };
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find('\n', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      field.append(line);  // a folded line goes on the field before it
      continue;
    }
    if (matches()) return true;
    field.assign(line);
  }
  return matches();
}

bool FindJunkFolder(TIMAPSend& client, std::string_view folder, TJunkFolder& junk) {
  junk = TJunkFolder{};
  std::vector<TImapListEntry> boxes;
  bool listed = false;
  if (client.HasCapability("SPECIAL-USE") || client.HasCapability("LIST-EXTENDED"))
    listed = client.ListMailboxes("", "*", true, boxes);
  if (!listed && client.SessionEnd().empty()) listed = client.ListMailboxes("", "*", false, boxes);
  if (!listed) return false;
  auto usable = [&](const TImapListEntry& box) {
    return Selectable(box) && !SameMailbox(box.Name, folder);
  };
  for (const TImapListEntry& box : boxes) {
    if (usable(box) && HasFlag(box, "\\Junk")) {
      junk = {box.Name, true};
      return true;
    }
  }
  for (const bool whole : {true, false}) {
    for (const char* name : {"JUNK", "SPAM"}) {
      for (const TImapListEntry& box : boxes) {
        if (usable(box) && UpperAscii(whole ? box.Name : LastLevel(box)) == name) {
          junk = {box.Name, false};
          return true;
        }
      }
    }
  }
  return true;
}

TFindResult FindMessage(TIMAPSend& client, const TFindRequest& request) {
  TFindResult result;
  if (!client.LoggedIn()) {
    result.Error = "Not logged in to the mailbox";
    return result;
  }
  if (TrimBlanks(request.MessageId).empty()) {
    result.Error = "No Message-ID to search for";
    return result;
  }
  if (request.SearchJunk && !FindJunkFolder(client, request.Folder, result.Junk)) {
    result.Error = client.ErrorText();
    return result;
  }
  TFinder finder(client, request, result);
  const TDeadline wait(std::max(request.WaitMs, 0));
  const std::int32_t poll = std::max(request.PollMs, 1);
  result.UsedIdle = client.HasCapability("IDLE");
  auto finish = [&](TFoundIn where) {
    result.FoundIn = where;
    result.WaitedMs = ElapsedTicks(wait.Start(), TickNow());
    result.Completed = true;
    if (where != FI_None) finder.Delete();
    return result;
  };
  for (;;) {
    bool found = false;
    ++result.Rounds;
    if (!finder.Search(request.Folder, found)) return result;
    if (found) return finish(FI_Folder);
    if (!result.Junk.Name.empty()) {
      if (!finder.Search(result.Junk.Name, found)) return result;
      if (found) return finish(FI_Junk);
    }
    if (wait.Passed()) return finish(FI_None);
    const std::int32_t pause = std::min(poll, wait.Left());
    if (!result.UsedIdle) {
      SleepMs(static_cast<std::uint32_t>(pause));
      continue;
    }
    // The folder is selected again to listen on it; a new message there ends the wait early.
    if (result.Junk.Name.empty() || finder.Search(request.Folder, found)) {
      if (found) return finish(FI_Folder);
      bool newMail = false;
      if (client.Idle(pause, newMail)) continue;
    }
    result.Error = client.ErrorText();
    return result;
  }
}

}  // namespace qvx
