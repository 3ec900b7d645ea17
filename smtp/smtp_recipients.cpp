// RCPT TO for many recipients: pipelined in bounded groups when the server offers PIPELINING
// (RFC 2920), one command and its reply at a time otherwise.

#include <string>
#include <vector>

#include "codec/strutil.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

namespace qvx {

bool TSMTPSend::PipeliningOffered() const {
  for (const std::string& line : ESMTPcap_)
    if (CapabilityLineOffers(line, "PIPELINING")) return true;
  return false;
}

void TSMTPSend::AddRecipients(const std::function<const std::string*()>& next,
                              const std::function<void(bool accepted)>& answered) {
  if (!PipeliningOffered()) {
    while (const std::string* address = next()) answered(AddRecipient(*address));
    return;
  }
  std::vector<const std::string*> group;
  group.reserve(kRcptGroupCommands);
  const std::string* carried = nullptr;  // taken for a group it did not fit; starts the next
  bool more = true;
  while (more) {
    group.clear();
    std::size_t bytes = 0;
    const std::string* refused = nullptr;
    while (group.size() < kRcptGroupCommands) {
      const std::string* address = carried != nullptr ? carried : next();
      carried = nullptr;
      if (address == nullptr) {
        more = false;
        break;
      }
      if (HasLineBreakOrNul(*address)) {
        refused = address;
        break;
      }
      const std::size_t size = RcptCommand(*address).size() + 2;
      if (!group.empty() && bytes + size > kRcptGroupBytes) {
        carried = address;
        break;
      }
      bytes += size;
      group.push_back(address);
    }
    if (group.size() == 1) {
      answered(AddRecipient(*group.front()));
    } else if (!group.empty() && !SendRecipientGroup(group, answered)) {
      return;
    }
    if (refused != nullptr) answered(AddRecipient(*refused));
  }
}

bool TSMTPSend::SendRecipientGroup(const std::vector<const std::string*>& addresses,
                                   const std::function<void(bool accepted)>& answered) {
  if (SessionOver(SK_Rcpt)) {
    for (std::size_t i = 0; i < addresses.size(); ++i) answered(false);
    return false;
  }
  std::string commands;
  for (const std::string* address : addresses)
    commands.append(RcptCommand(*address)).append("\r\n");
  Sock_->SendText(commands);
  if (Trace != nullptr) {
    Trace->CommandsPipelined(SK_Rcpt, addresses.size());
    for (const std::string* address : addresses)
      Trace->CommandSent({SK_Rcpt, RcptCommand(*address), {}});
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Expect(SK_Rcpt, {200, 299});
    const std::int32_t code = ReadReply();
    const std::size_t waiting = addresses.size() - i - 1;
    // The replies still to come would be read out of step: even a complete first line of this
    // one does not count then.
    const bool cut = waiting > 0 && lastReplyEnd_ != RE_Complete;
    if (cut && SessionEnd_.empty()) {
      EndSession("a reply that did not arrive whole, with " + std::to_string(waiting) +
                 " pipelined commands still waiting for theirs");
    }
    answered(!cut && code / 100 == 2);
    if (!SessionEnd_.empty() && waiting > 0) {
      if (Trace != nullptr) Trace->RepliesAbandoned(SK_Rcpt, waiting, SessionEnd_);
      for (std::size_t j = 0; j < waiting; ++j) answered(false);
      return false;
    }
  }
  return SessionEnd_.empty();
}

}  // namespace qvx
