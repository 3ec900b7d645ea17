// Queued steps of a mail transaction: with PIPELINING offered (RFC 2920) they go out together and
// their replies are read in order; without it one command and its reply at a time.

#include <string>
#include <vector>

#include "codec/strutil.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

namespace qvx {

bool TSMTPSend::PipeliningOffered() const {
  for (const std::string& line : ESMTPcap_) {
    if (line.size() < 10 || UpperAscii(line.substr(0, 10)) != "PIPELINING") continue;
    if (line.size() == 10 || line[10] == ' ') return true;
  }
  return false;
}

void TSMTPSend::Queue(TStageKind stage, std::string command, const char* what, TReplyRule rule,
                      TAnswered answered, const TStringList* message) {
  queue_.push_back({stage, std::move(command), what, rule, message, std::move(answered)});
}

void TSMTPSend::QueueSender(const std::string& address, std::int32_t size, TAnswered answered) {
  Queue(SK_Mail, MailCommand(address, size), "sender address", {200, 299}, std::move(answered));
}

void TSMTPSend::QueueRecipient(const std::string& address, TAnswered answered) {
  Queue(SK_Rcpt, RcptCommand(address), "recipient address", {200, 299}, std::move(answered));
}

void TSMTPSend::QueueData(TAnswered answered) {
  Queue(SK_Data, "DATA", "command", {354, 354}, std::move(answered));
}

void TSMTPSend::QueueReset(TAnswered answered) {
  Queue(SK_Rset, "RSET", "command", {200, 299}, std::move(answered));
}

void TSMTPSend::QueueMessage(const TStringList& lines, TAnswered answered) {
  Queue(SK_Message, {}, "message", {200, 299}, std::move(answered), &lines);
}

void TSMTPSend::QueueQuit(TAnswered answered) {
  Queue(SK_Quit, "QUIT", "command", {221, 221}, std::move(answered));
}

bool TSMTPSend::SendQueued() {
  std::vector<TQueued> steps;
  steps.swap(queue_);
  // Every step is told once, in order, whatever happens to the others.
  auto unanswered = [&steps](std::size_t from) {
    for (std::size_t i = from; i < steps.size(); ++i) steps[i].Answered(false);
  };
  auto sendable = [](const TQueued& step) {
    return step.Message == nullptr && !HasLineBreakOrNul(step.Command);
  };
  if (!steps.empty() && SessionOver(steps.front().Stage)) {
    unanswered(0);
    return false;
  }
  const bool pipelined = PipeliningOffered();
  bool quit = false;
  std::size_t at = 0;
  while (at < steps.size()) {
    const TQueued& first = steps[at];
    if (first.Message == nullptr && HasLineBreakOrNul(first.Command)) {
      Refuse(first.Stage, first.What);
      first.Answered(false);
      ++at;
      continue;
    }
    // The flight: steps[at, end) go out before any of their replies is read.
    std::size_t end = at + 1;
    while (pipelined && end < steps.size() && sendable(steps[end])) ++end;
    std::string commands;
    for (std::size_t i = first.Message != nullptr ? at + 1 : at; i < end; ++i)
      commands.append(steps[i].Command).append("\r\n");
    TDataWritten written;
    if (first.Message != nullptr) {
      written = WriteMessage(*first.Message, commands);
      // Not ended: the commands wait for the message's reply.
      if (!written.Ended) end = at + 1;
    } else {
      Sock_->SendText(commands);
    }
    if (Trace != nullptr) {
      if (end - at > 1) Trace->CommandsPipelined(first.Stage, end - at);
      for (std::size_t i = at; i < end; ++i) {
        if (steps[i].Message != nullptr) {
          Trace->MessageSent(written.Lines, written.Bytes, written.Ended);
        } else {
          Trace->CommandSent({steps[i].Stage, steps[i].Command, {}});
        }
      }
    }
    if (first.Message != nullptr && EndedUnmade(written, *first.Message)) {
      unanswered(at);
      return false;
    }
    for (std::size_t i = at; i < end; ++i) {
      const TQueued& step = steps[i];
      Expect(step.Stage, step.Rule);
      const std::int32_t code = ReadReply();
      quit = quit || step.Stage == SK_Quit;
      step.Answered(code >= step.Rule.Low && code <= step.Rule.High);
      if (SessionEnd_.empty()) continue;
      // The replies still to come would be read out of step: nothing more is sent or read.
      if (i + 1 < end && Trace != nullptr)
        Trace->RepliesAbandoned(steps[i + 1].Stage, end - i - 1, SessionEnd_);
      unanswered(i + 1);
      return false;
    }
    at = end;
  }
  if (quit) Sock_->CloseConnection();
  return true;
}

}  // namespace qvx
