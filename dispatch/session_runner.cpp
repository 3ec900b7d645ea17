#include "dispatch/session_runner.h"

#include <cxxabi.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <typeinfo>

#include "codec/idna.h"
#include "codec/strutil.h"
#include "diag/observer.h"
#include "dispatch/recipients.h"
#include "mime/inline_encoding.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

namespace qvx {

namespace {

// The readable class name of an exception for the report line: "ECorvaneError",
// "std::bad_alloc"; never a mangled name.
std::string ErrorClassName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return "Exception";
  std::string name = demangled.get();
  name = ReplaceAll(name, "[abi:cxx11]", "");
  name = ReplaceAll(name, "__cxx11::", "");
  if (name.rfind("qvx::", 0) == 0) name.erase(0, 5);
  return name;
}

std::int32_t MessageSize(const TStringList* message) {
  const std::size_t size = message != nullptr ? message->TextSize() : 0;
  return static_cast<std::int32_t>(
      std::min<std::size_t>(size, std::numeric_limits<std::int32_t>::max()));
}

// One run's client and report, with the steps the levels share.
class TSession {
 public:
  TSession(const TSessionRequest& request, TStopLevel level, std::vector<TReportLine>& report)
      : request_(request),
        sender_(OutgoingAddress(SenderAddress(request.Sender), SystemCharset())),
        level_(level),
        report_(report) {}

  bool Run(const TDeliveryOptions& options) {
    TSMTPSend& smtp = *smtp_;
    if (level_ >= SL_Auth) {
      smtp.UserName = request_.UserName;
      // With a token the password stays out: no password mechanism is ever tried then.
      if (options.OAuthToken != nullptr && !options.OAuthToken->empty()) {
        smtp.OAuthToken = *options.OAuthToken;
      } else {
        smtp.Password = request_.Password;
      }
    }
    if (level_ >= SL_Rcpt) smtp.Utf8Address = Utf8Address();
    smtp.TargetHost = request_.Host;
    smtp.TargetPort = request_.Port;
    smtp.AutoTLS = request_.AutoTls;
    // "Open the TCP connection, send nothing": not even a TLS handshake.
    smtp.FullSSL = request_.FullSsl && level_ != SL_Connect;
    if (options.AskDsn && level_ == SL_Full && !options.MessageId.empty())
      smtp.DsnEnvelopeId = DsnEnvelopeIdFor(options.MessageId);
    if (options.Configure) options.Configure(smtp);
    // Declared after the client: detaches before the client goes, on every way out.
    TObserverScope observing(options.Observer, smtp);
    if (options.Observer != nullptr && level_ != SL_Full)
      options.Observer->AddNote(std::string("probe: stops after ") + StopLevelName(level_) +
                                ", no mail is sent");
    switch (level_) {
      case SL_Connect:
        return Connect();
      case SL_Tls:
        return Tls();
      case SL_Ehlo:
      case SL_Auth:
      case SL_Rcpt:
        return Probe();
      case SL_Full:
        return Deliver();
    }
    return false;
  }

 private:
  bool Fail(TStageKind stage) {
    report_.push_back({RK_Failed, stage, smtp_->EnhancedStatusText()});
    return false;
  }
  bool Say(TStageKind stage, const std::string& text) {
    report_.push_back({RK_Failed, stage, text});
    return false;
  }
  bool Done() {
    report_.push_back(
        {RK_Accepted, SK_Other,
         std::string("OK (stopped after ") + StopLevelName(level_) + ", no mail sent)"});
    return true;
  }
  bool Quit() { return smtp_->CloseSession() ? Done() : Fail(SK_Quit); }
  // The run ends on a failure already reported: QUIT, and its refusal reported too.
  bool QuitAfterFailure() { return smtp_->CloseSession() ? false : Fail(SK_Quit); }
  // A reply that broke a limit closed the connection: no later stage can run or fail.
  bool Ended() const { return !smtp_->SessionEnd().empty(); }
  // The first address of the mail that needs SMTPUTF8, the sender's before the recipients';
  // empty when none does. A field is split only when it holds a byte outside ASCII.
  std::string Utf8Address() const {
    if (!IsAsciiText(sender_)) return sender_;
    for (const std::string* field : {&request_.To, &request_.CC, &request_.BCC}) {
      if (IsAsciiText(*field)) continue;
      for (const std::string& address : SplitRecipients(*field))
        if (!IsAsciiText(address)) return address;
    }
    return {};
  }
  // MAIL FROM cannot go (an address needs SMTPUTF8 the server does not offer, or the message is
  // larger than its SIZE): DeclareSender refuses it unsent and says why, the failure is reported,
  // and the run ends there with QUIT, naming no recipient for a mail that cannot go.
  bool SenderRefused(std::int32_t size) {
    if (!smtp_->SenderRefusedUnsent(size)) return false;
    smtp_->DeclareSender(sender_, size);
    Fail(SK_Mail);
    QuitAfterFailure();
    return true;
  }

  // A queued step's answer: it counts while the session lasts (the reply that ended the session
  // still does), and a refusal makes the run fail.
  TSMTPSend::TAnswered Counted(std::function<void(bool accepted)> take) {
    return [this, take = std::move(take)](bool accepted) {
      if (ended_) return;
      if (!accepted) ok_ = false;
      take(accepted);
      ended_ = Ended();
    };
  }

  // MAIL FROM with `size`, then RCPT TO for each field's addresses as TRecipientGroups hands
  // them out (only ";" separates them; a refused one ends its field, the next field still runs),
  // and the steps `closing` queues (DATA; RSET and QUIT) with the last group. With PIPELINING
  // each group goes out in one send, MAIL FROM with the first: the server is asked what a run
  // one command at a time asks, with fewer waits. The report gets MAIL FROM's line, then a line
  // for each field's refusal in field order (whichever order their replies came in), then those
  // of the closing steps.
  void Envelope(std::int32_t size, const std::function<void()>& closing) {
    TSMTPSend& smtp = *smtp_;
    TRecipientGroups groups(
        {SplitRecipients(request_.To), SplitRecipients(request_.CC), SplitRecipients(request_.BCC)},
        smtp.PipeliningOffered());
    // Where each field's line goes: after MAIL FROM's and those of the fields before it.
    std::size_t rcptLines = report_.size();
    std::array<bool, TRecipientGroups::kFields> refused = {};
    auto reportRefusal = [&](std::size_t field) {
      std::size_t at = rcptLines;
      for (std::size_t f = 0; f < field; ++f) at += refused[f] ? 1 : 0;
      report_.insert(report_.begin() + static_cast<std::ptrdiff_t>(at),
                     {RK_Failed, SK_Rcpt, smtp_->EnhancedStatusText()});
      refused[field] = true;
    };
    smtp.QueueSender(sender_, size, Counted([&](bool accepted) {
                       if (!accepted) Fail(SK_Mail);
                       rcptLines = report_.size();
                     }));
    for (bool last = false; !last && !ended_;) {
      for (const std::size_t field : groups.Next()) {
        smtp.QueueRecipient(groups.Address(field), Counted([&, field](bool accepted) {
                              groups.Answer(field, accepted);
                              if (!accepted) reportRefusal(field);
                            }));
      }
      last = groups.Exhausted();
      if (last) closing();
      smtp.SendQueued();
    }
  }

  bool Connect() {
    const bool ok = smtp_->ConnectServer();
    const std::string error = smtp_->Sock().LastErrorText();
    smtp_->Sock().CloseConnection();
    return ok ? Done() : Say(SK_Connect, error);
  }

  bool Tls() {
    TSMTPSend& smtp = *smtp_;
    if (!smtp.FullSSL && !smtp.AutoTLS)
      return Say(SK_StartTls, " neither STARTTLS nor TLS from the first byte asked for");
    if (!smtp.ConnectServer() || smtp.ReadReply() != 220) return Fail(SK_Auth);
    if (!smtp.FullSSL) {
      if (!smtp.SendEhlo()) return Fail(SK_Auth);
      if (smtp.FindCapability("STARTTLS").empty()) {
        Say(SK_StartTls, " not offered by the server");
        smtp.CloseSession();
        return false;
      }
      if (!smtp.UpgradeToTls()) return Fail(SK_Auth);
    }
    return Quit();
  }

  bool Probe() {
    TSMTPSend& smtp = *smtp_;
    if (!smtp.OpenSession()) return Fail(SK_Auth);
    if (level_ == SL_Ehlo) return Quit();
    if (level_ == SL_Auth) {
      if (smtp.AuthDone()) return Quit();
      Fail(SK_Auth);
      smtp.CloseSession();
      return false;
    }
    if (SenderRefused(0)) return false;
    Envelope(0, [&] {
      smtp.QueueReset(Counted([&](bool accepted) {
        if (!accepted) Fail(SK_Rset);
      }));
      smtp.QueueQuit(Counted([&](bool accepted) {
        if (!accepted) Fail(SK_Quit);
      }));
    });
    return ok_ && !ended_ ? Done() : false;
  }

  bool Deliver() {
    TSMTPSend& smtp = *smtp_;
    if (!smtp.OpenSession()) return Fail(SK_Auth);
    const std::int32_t size = MessageSize(request_.Message);
    if (SenderRefused(size)) return false;
    bool dataAccepted = false;
    Envelope(size, [&] {
      smtp.QueueData(Counted([&](bool accepted) {
        dataAccepted = accepted;
        if (!accepted) Fail(SK_Data);
      }));
    });
    if (ended_) return false;
    if (!dataAccepted) {
      if (!smtp.CloseSession()) Fail(SK_Quit);
      return false;
    }
    // Both sides lvalues: a temporary on one side would make the whole message a copy.
    static const TStringList kNoMessage;
    smtp.QueueMessage(request_.Message != nullptr ? *request_.Message : kNoMessage,
                      Counted([&](bool accepted) {
                        if (accepted) {
                          report_.push_back({RK_Accepted, SK_Other, "OK"});
                        } else {
                          Fail(SK_Data);
                        }
                      }));
    // With PIPELINING it goes behind the message's final ".".
    smtp.QueueQuit(Counted([&](bool accepted) {
      if (!accepted) Fail(SK_Quit);
    }));
    smtp.SendQueued();
    return ok_;
  }

  const TSessionRequest& request_;
  // MAIL FROM takes the bare address; the header keeps the sender as typed.
  const std::string sender_;
  TStopLevel level_;
  std::vector<TReportLine>& report_;
  std::unique_ptr<TSMTPSend> smtp_ = std::make_unique<TSMTPSend>();
  // The steps of the mail transaction so far: all accepted; a reply ended the session.
  bool ok_ = true;
  bool ended_ = false;
};

}  // namespace

bool RunSession(const TSessionRequest& request, TStopLevel level, std::vector<TReportLine>& report,
                const TDeliveryOptions& options) {
  report.clear();
  bool ok = false;
  try {
    TSession session(request, level, report);
    ok = session.Run(options);
  } catch (const std::exception& error) {
    report.push_back({RK_Error, SK_Other, ErrorClassName(error) + " - " + error.what()});
    ok = false;
  } catch (...) {
    report.push_back({RK_Error, SK_Other, "Exception - unknown error"});
    ok = false;
  }
  if (options.Observer != nullptr) options.Observer->SetOutcome(ok, report);
  return ok;
}

}  // namespace qvx
