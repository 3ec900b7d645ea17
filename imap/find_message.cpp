#include "imap/find_message.h"

#include <algorithm>
#include <cstring>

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

// The header of a whole message: up to its first empty line.
std::string HeaderOf(std::string_view message) {
  for (const char* end : {"\r\n\r\n", "\n\n"}) {
    const std::size_t at = message.find(end);
    if (at != std::string_view::npos) return std::string(message.substr(0, at + std::strlen(end)));
  }
  return std::string(message);
}

// xtext (RFC 3461 section 4): "+XX" is the byte of hex XX; anything else stands for itself.
std::string XtextDecoded(std::string_view text) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// True when a field named `name` (ASCII case-insensitive) of the lines of `text` has a value
// that `matches` takes; folded lines are joined to the field before them.
template <class TMatch>
bool HasField(std::string_view text, std::string_view name, TMatch&& matches) {
  const std::string wanted = UpperAscii(name);
  std::string field;
  auto check = [&] {
    const std::size_t colon = field.find(':');
    return colon != std::string::npos && UpperAscii(TrimBlanks(field.substr(0, colon))) == wanted &&
           matches(TrimBlanks(std::string_view(field).substr(colon + 1)));
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      field.append(line);  // a folded line goes on the field before it
      continue;
    }
    if (check()) return true;
    field.assign(line);
  }
  return check();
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
    const bool report = !request_.EnvelopeId.empty();
    std::vector<std::uint32_t> uids;
    if (!(report ? client_.SearchBody(request_.EnvelopeId, uids)
                 : client_.SearchHeader("Message-ID", request_.MessageId, uids)))
      return Failed();
    const std::uint32_t searched = TickNow();
    if (uids.size() > kMaxCandidates) uids.resize(kMaxCandidates);
    for (const std::uint32_t uid : uids) {
      TImapFetch fetch;
      // A UID gone between the search and the fetch (expunged elsewhere) is no failure.
      if (!(report ? client_.FetchMessage(uid, fetch) : client_.FetchHeader(uid, fetch))) {
        if (!client_.SessionEnd().empty() || client_.LastTagged().Status != IS_Ok) return Failed();
        continue;
      }
      if (report ? !ReportHasEnvelopeId(fetch.Body, request_.EnvelopeId)
                 : !HeaderHasMessageId(fetch.Header, request_.MessageId))
        continue;
      found = true;
      result_.Mailbox = mailbox;
      result_.Uid = uid;
      result_.UidValidity = client_.UidValidity();
      result_.FoundTick = searched;
      if (report) {
        result_.Header = HeaderOf(fetch.Body);
        result_.Message = std::move(fetch.Body);
      } else {
        result_.Header = std::move(fetch.Header);
      }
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
  return HasField(header, "Message-ID", [&](const std::string& value) { return value == want; });
}

bool ReportHasEnvelopeId(std::string_view message, std::string_view envelopeId) {
  const std::string want = XtextDecoded(TrimBlanks(envelopeId));
  if (want.empty()) return false;
  return HasField(message, "Original-Envelope-Id",
                  [&](const std::string& value) { return XtextDecoded(value) == want; });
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
  if (TrimBlanks(request.MessageId).empty() && TrimBlanks(request.EnvelopeId).empty()) {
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
