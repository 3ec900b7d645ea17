// The mailbox commands of TIMAPSend: LIST, SELECT/EXAMINE, UID SEARCH, UID FETCH, UID STORE,
// UID EXPUNGE and IDLE.
#include <string>

#include "codec/deadline.h"
#include "codec/strutil.h"
#include "imap/imapsend.h"

namespace qvx {

namespace {

bool AllAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A flag list made of system flags and keywords only ("\Deleted \Seen"): nothing that could
// close the list or the line.
bool FlagWordsOk(std::string_view flags) {
  if (flags.empty()) return false;
  for (const char c : flags) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '(' || c == ')' || c == '"' || c == '{' || c == '%' ||
        c == '*' || c == ']')
      return false;
  }
  return true;
}

}  // namespace

bool TIMAPSend::ListMailboxes(std::string_view reference, std::string_view pattern, bool specialUse,
                              std::vector<TImapListEntry>& mailboxes) {
  mailboxes.clear();
  TImapCommandLine line(NextTag(), "LIST");
  const bool plus = HasCapability("LITERAL+");
  if (!line.AddString(reference, plus) || !line.AddString(pattern, plus))
    return RefuseValue(IM_List, "mailbox name");
  if (specialUse) line.Add("RETURN (SPECIAL-USE)");
  THooks hooks;
  hooks.Untagged = [&](const TImapResponse& r) {
    if (r.Data == ID_List && !r.Malformed) mailboxes.push_back(r.List);
  };
  return Run(IM_List, line, hooks);
}

bool TIMAPSend::SelectMailbox(std::string_view mailbox, bool readOnly) {
  if (HasLineBreakOrNul(mailbox)) return RefuseValue(IM_Select, "mailbox name");
  selected_.clear();
  exists_ = uidValidity_ = uidNext_ = 0;
  TImapCommandLine line(NextTag(), readOnly ? "EXAMINE" : "SELECT");
  line.AddString(mailbox, HasCapability("LITERAL+"));
  if (!Run(IM_Select, line)) return false;
  selected_ = std::string(mailbox);
  // The tagged OK says which the server granted; EXAMINE is always read-only.
  readOnly_ = readOnly || lastTagged_.Code == "READ-ONLY";
  return true;
}

bool TIMAPSend::SearchHeader(std::string_view field, std::string_view value,
                             std::vector<std::uint32_t>& uids) {
  return Search({"HEADER", field}, value, uids);
}

bool TIMAPSend::SearchBody(std::string_view value, std::vector<std::uint32_t>& uids) {
  return Search({"BODY"}, value, uids);
}

bool TIMAPSend::Search(std::initializer_list<std::string_view> key, std::string_view value,
                       std::vector<std::uint32_t>& uids) {
  uids.clear();
  if (selected_.empty()) {
    NotSent(IM_Search, "Command not sent: no mailbox is selected");
    return false;
  }
  TImapCommandLine line(NextTag(), "UID SEARCH");
  if (!AllAscii(value)) line.Add("CHARSET UTF-8");
  const bool plus = HasCapability("LITERAL+");
  bool first = true;
  for (const std::string_view word : key) {
    // The search key itself is a word of ours; its arguments are strings.
    if (first) {
      line.Add(word);
    } else if (!line.AddString(word, plus)) {
      return RefuseValue(IM_Search, "search text");
    }
    first = false;
  }
  if (!line.AddString(value, plus)) return RefuseValue(IM_Search, "search text");
  THooks hooks;
  hooks.Untagged = [&](const TImapResponse& r) {
    if (r.Data == ID_Search && !r.Malformed)
      uids.insert(uids.end(), r.Search.begin(), r.Search.end());
  };
  return Run(IM_Search, line, hooks);
}

bool TIMAPSend::FetchHeader(std::uint32_t uid, TImapFetch& fetch) {
  return Fetch(uid, false, fetch);
}

bool TIMAPSend::FetchMessage(std::uint32_t uid, TImapFetch& fetch) {
  return Fetch(uid, true, fetch);
}

bool TIMAPSend::Fetch(std::uint32_t uid, bool whole, TImapFetch& fetch) {
  fetch = TImapFetch{};
  if (selected_.empty()) {
    NotSent(IM_Fetch, "Command not sent: no mailbox is selected");
    return false;
  }
  TImapCommandLine line(NextTag(), "UID FETCH");
  line.Add(std::to_string(uid) +
           (whole ? " (UID FLAGS BODY.PEEK[])" : " (UID FLAGS BODY.PEEK[HEADER])"));
  bool found = false;
  THooks hooks;
  // Other FETCH responses (flag changes the server reports unasked) are not the answer.
  hooks.Untagged = [&](const TImapResponse& r) {
    if (r.Data == ID_Fetch && !r.Malformed && r.Fetch.Uid == uid &&
        (whole ? r.Fetch.HasBody : r.Fetch.HasHeader)) {
      fetch = r.Fetch;
      found = true;
    }
  };
  if (!Run(IM_Fetch, line, hooks)) return false;
  if (!found)
    errorText_ = std::string("UID FETCH gave no ") + (whole ? "message" : "header") + " for UID " +
                 std::to_string(uid);
  return found;
}

bool TIMAPSend::AddFlags(std::uint32_t uid, std::string_view flags) {
  if (selected_.empty()) {
    NotSent(IM_Store, "Command not sent: no mailbox is selected");
    return false;
  }
  if (!FlagWordsOk(flags)) {
    NotSent(IM_Store, "Command not sent: the flags hold a character no flag may have");
    return false;
  }
  TImapCommandLine line(NextTag(), "UID STORE");
  line.Add(std::to_string(uid) + " +FLAGS (" + std::string(flags) + ")");
  return Run(IM_Store, line);
}

bool TIMAPSend::ExpungeUid(std::uint32_t uid) {
  if (!HasCapability("UIDPLUS")) {
    NotSent(IM_Expunge,
            "Command not sent: UID EXPUNGE needs UIDPLUS, which the server does "
            "not offer");
    return false;
  }
  if (selected_.empty()) {
    NotSent(IM_Expunge, "Command not sent: no mailbox is selected");
    return false;
  }
  TImapCommandLine line(NextTag(), "UID EXPUNGE");
  line.Add(std::to_string(uid));
  return Run(IM_Expunge, line);
}

bool TIMAPSend::Idle(std::int32_t ms, bool& newMail) {
  newMail = false;
  if (!HasCapability("IDLE")) {
    NotSent(IM_Idle, "Command not sent: the server does not offer IDLE");
    return false;
  }
  if (selected_.empty()) {
    NotSent(IM_Idle, "Command not sent: no mailbox is selected");
    return false;
  }
  const std::uint32_t before = exists_;
  // EXISTS is what every server sends for an arrival; RECENT alone may repeat old news, and a
  // caller that searches again at each early end would then spin until its deadline.
  auto note = [&](const TImapResponse& r) {
    if (r.Data == ID_Exists && r.Number > before) newMail = true;
  };
  TImapCommandLine line(NextTag(), "IDLE");
  bool idling = false;
  THooks hooks;
  hooks.ExtraMs = ms;
  hooks.Untagged = note;
  // S: + idling   then the wait, then C: DONE; the tagged response follows.
  hooks.Continue = [&](const TImapResponse& r) {
    // A second "+" is out of step: IsOurs ends the session.
    if (idling) return IsOurs(r, IM_Idle);
    idling = true;
    const TDeadline wait(ms < 0 ? 0 : ms);
    while (!newMail && !wait.Passed()) {
      TImapResponse next;
      const std::int32_t slice = Timeout > 0 ? std::min(wait.Left(), Timeout) : wait.Left();
      const TImapReadEnd end = NextResponse(IM_Idle, next, slice, true);
      if (end == IE_Silent) continue;
      if (end != IE_Complete) return false;
      if (next.Kind == IK_Untagged) {
        note(next);
        continue;
      }
      // The server ended the IDLE itself: its tagged response ends the command.
      if (!IsOurs(next, IM_Idle)) return false;
      earlyFinal_ = next;
      return true;
    }
    if (Trace != nullptr) Trace->CommandSent({IM_Idle, "", "DONE", "", {}, 0});
    return SendLine(IM_Idle, "DONE", false);
  };
  return Run(IM_Idle, line, hooks);
}

}  // namespace qvx
