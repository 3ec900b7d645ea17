#include "dispatch/session_runner.h"

#include <cxxabi.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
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
  // MAIL FROM was not sent: an address needs SMTPUTF8 and the server does not offer it. The run
  // ends there, QUIT sent, as nothing of the mail can go.
  bool Utf8Refused() const { return !smtp_->Utf8Address.empty() && !smtp_->SmtpUtf8Offered(); }

  // Only ";" separates recipients; a refused one ends its field, the next field still runs (at
  // most one report line a field). Pipelined, the commands of a field already on their way when
  // one is refused are still answered; when one of them is accepted, the envelope holds a
  // recipient a one-by-one run never tries, so the transaction is started again (RSET, MAIL
  // FROM with `size`) with exactly the recipients before each field's refusal. False also when
  // a reply ended the session (`ended` then set).
  bool AddRecipients(std::int32_t size, bool senderAccepted, bool& ended) {
    using TFields = std::array<std::vector<std::string>, 3>;
    const TFields fields = {SplitRecipients(request_.To), SplitRecipients(request_.CC),
                            SplitRecipients(request_.BCC)};
    std::array<bool, 3> reported = {};
    std::array<std::size_t, 3> kept = {};  // recipients of each field before its refusal
    bool overrun = false;
    bool ok = RecipientPass(fields, reported, kept, overrun, ended);
    if (!overrun || ended) return ok && !ended;
    if (!smtp_->ResetTransaction()) {
      // The server may still hold recipients a one-by-one run never names: the run ends here,
      // so no DATA can reach them.
      Fail(SK_Rset);
      smtp_->CloseSession();
      ended = true;
      return false;
    }
    if (!smtp_->DeclareSender(sender_, size)) {
      if (senderAccepted) ok = Fail(SK_Mail);
      ended = Ended();
      if (ended) return false;
    }
    TFields prefixes;
    for (std::size_t f = 0; f < fields.size(); ++f)
      prefixes[f].assign(fields[f].begin(),
                         fields[f].begin() + static_cast<std::ptrdiff_t>(kept[f]));
    std::array<std::size_t, 3> keptAgain = {};
    bool again = false;
    if (!RecipientPass(prefixes, reported, keptAgain, again, ended)) ok = false;
    return ok && !ended;
  }

  // RCPT TO for the fields' addresses, each field up to its first refusal (one report line for
  // it unless `reported` already says so). `kept` gets the number of each field's addresses
  // before its refusal (all when none), `overrun` whether a pipelined address sent after its
  // field's refusal was accepted.
  bool RecipientPass(const std::array<std::vector<std::string>, 3>& fields,
                     std::array<bool, 3>& reported, std::array<std::size_t, 3>& kept, bool& overrun,
                     bool& ended) {
    std::array<bool, 3> stopped = {};
    std::size_t field = 0;
    std::size_t index = 0;
    // The field of each address handed out and not yet answered, oldest first.
    std::deque<std::size_t> waiting;
    bool ok = true;
    smtp_->AddRecipients(
        [&]() -> const std::string* {
          if (ended) return nullptr;
          while (field < fields.size() && (stopped[field] || index >= fields[field].size())) {
            ++field;
            index = 0;
          }
          if (field == fields.size()) return nullptr;
          waiting.push_back(field);
          return &fields[field][index++];
        },
        [&](bool accepted) {
          const std::size_t of = waiting.front();
          waiting.pop_front();
          if (ended) return;
          if (stopped[of]) {
            overrun = overrun || accepted;
          } else if (accepted) {
            ++kept[of];
          } else {
            stopped[of] = true;
            ok = false;
            if (!reported[of]) Fail(SK_Rcpt);
            reported[of] = true;
          }
          ended = Ended();
        });
    return ok && !ended;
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
    bool ok = true;
    bool ended = false;
    const bool senderAccepted = smtp.DeclareSender(sender_, 0);
    if (!senderAccepted) {
      ok = Fail(SK_Mail);
      if (Ended()) return false;
      if (Utf8Refused()) return QuitAfterFailure();
    }
    if (!AddRecipients(0, senderAccepted, ended)) ok = false;
    if (ended) return false;
    if (!smtp.ResetTransaction()) {
      ok = Fail(SK_Rset);
      if (Ended()) return false;
    }
    if (!smtp.CloseSession()) ok = Fail(SK_Quit);
    return ok ? Done() : false;
  }

  bool Deliver() {
    TSMTPSend& smtp = *smtp_;
    if (!smtp.OpenSession()) return Fail(SK_Auth);
    bool ok = true;
    bool ended = false;
    const std::int32_t size = MessageSize(request_.Message);
    const bool senderAccepted = smtp.DeclareSender(sender_, size);
    if (!senderAccepted) {
      ok = Fail(SK_Mail);
      if (Ended()) return false;
      if (Utf8Refused()) return QuitAfterFailure();
    }
    if (!AddRecipients(size, senderAccepted, ended)) ok = false;
    if (ended) return false;
    // Both sides lvalues: a temporary on one side would make the whole message a copy.
    static const TStringList kNoMessage;
    if (smtp.TransmitData(request_.Message != nullptr ? *request_.Message : kNoMessage)) {
      report_.push_back({RK_Accepted, SK_Other, "OK"});
    } else {
      ok = Fail(SK_Data);
      if (Ended()) return false;
    }
    if (!smtp.CloseSession()) ok = Fail(SK_Quit);
    return ok;
  }

  const TSessionRequest& request_;
  // MAIL FROM takes the bare address; the header keeps the sender as typed.
  const std::string sender_;
  TStopLevel level_;
  std::vector<TReportLine>& report_;
  std::unique_ptr<TSMTPSend> smtp_ = std::make_unique<TSMTPSend>();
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
