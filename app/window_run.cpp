#include "app/window_run.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "codec/safe_text.h"
#include "diag/diagnostics.h"
#include "dispatch/zvr_network.h"
#include "net/tcpsocket.h"
#include "smtp/session_trace.h"
#include "smtp/smtpsend.h"

namespace qvx {

namespace {

// Between two looks at the cancel request while a reply is awaited; the shutdown of the
// connection ends a wait sooner, this only bounds a wait it could not reach.
constexpr std::int32_t kHeartbeatMs = 100;

// Thrown by the socket hook of a cancelled run: the run unwinds before it connects.
class ERunCancelled : public std::runtime_error {
 public:
  ERunCancelled() : std::runtime_error("the test run was cancelled") {}
};

// Control characters out of a text the user typed before it is shown.
std::string Shown(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// "TLSv1.3" -> "TLS 1.3", "TLSv1" -> "TLS 1.0"; anything else as it is.
std::string TlsVersionText(const std::string& protocol) {
  if (protocol.rfind("TLSv", 0) != 0) return protocol.empty() ? "TLS" : protocol;
  std::string version = protocol.substr(4);
  if (version.find('.') == std::string::npos) version += ".0";
  return "TLS " + version;
}

// "0.42 s" without the locale's decimal sign.
std::string SecondsText(std::chrono::milliseconds took) {
  const std::int64_t hundredths = (took.count() + 5) / 10;
  const std::int64_t rest = hundredths % 100;
  return std::to_string(hundredths / 100) + (rest < 10 ? ".0" : ".") + std::to_string(rest) + " s";
}

// Tells the window which stage the run is in, each text once.
class TStageTrace : public TSmtpTrace {
 public:
  explicit TStageTrace(const std::function<void(const std::string&)>& onStage)
      : onStage_(onStage) {}

  void Attach(TSMTPSend& smtp) {
    next_ = smtp.Trace;
    smtp.Trace = this;
    const std::string& host = smtp.TargetHost;
    const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    Say("Connecting to " + Shown(v6 ? "[" + host + "]" : host) + ":" + Shown(smtp.TargetPort) +
        "\u2026");
  }

 private:
  void Say(const std::string& text) {
    if (text == last_ || !onStage_) return;
    last_ = text;
    onStage_(text);
  }
  void Percent(std::int64_t sent, std::int64_t total) {
    const std::int64_t percent = total > 0 ? std::min<std::int64_t>(sent * 100 / total, 100) : 0;
    Say("Sending the message: " + std::to_string(percent) + " %");
  }

  void CommandSent(const TSmtpCommand& command) override {
    switch (command.Stage) {
      case SK_Ehlo:
      case SK_Helo:
        Say("Greeting the server\u2026");
        break;
      case SK_StartTls:
        Say("Asking for TLS (STARTTLS)\u2026");
        break;
      case SK_Auth:
        Say("Logging in\u2026");
        break;
      case SK_Mail:
      case SK_Rcpt:
        Say("Naming the sender and the recipients\u2026");
        break;
      case SK_Data:
        Percent(0, 0);
        break;
      case SK_Quit:
        Say("Closing the session\u2026");
        break;
      default:
        break;
    }
    if (next_ != nullptr) next_->CommandSent(command);
  }
  void CommandsPipelined(TStageKind stage, std::size_t count) override {
    if (next_ != nullptr) next_->CommandsPipelined(stage, count);
  }
  void RepliesAbandoned(TStageKind stage, std::size_t count, const std::string& why) override {
    if (next_ != nullptr) next_->RepliesAbandoned(stage, count, why);
  }
  void CommandNotSent(TStageKind stage, const std::string& why) override {
    if (next_ != nullptr) next_->CommandNotSent(stage, why);
  }
  void SecretSent(TStageKind stage, std::size_t bytes) override {
    if (next_ != nullptr) next_->SecretSent(stage, bytes);
  }
  void ReplyRead(const TSmtpReply& reply) override {
    if (next_ != nullptr) next_->ReplyRead(reply);
  }
  void MessageSent(std::int64_t lines, std::int64_t bytes, bool ended) override {
    if (next_ != nullptr) next_->MessageSent(lines, bytes, ended);
  }
  void LoginErrorRead(const std::string& mechanism, const std::string& status,
                      const std::string& scope, const std::string& schemes) override {
    if (next_ != nullptr) next_->LoginErrorRead(mechanism, status, scope, schemes);
  }
  void MessageProgress(std::int64_t sent, std::int64_t total) override {
    Percent(sent, total);
    if (next_ != nullptr) next_->MessageProgress(sent, total);
  }
  void TlsStarting(bool fromFirstByte) override {
    Say("TLS handshake\u2026");
    if (next_ != nullptr) next_->TlsStarting(fromFirstByte);
  }
  void TlsUp() override {
    if (next_ != nullptr) next_->TlsUp();
  }
  void TlsRefused(const std::string& reason) override {
    if (next_ != nullptr) next_->TlsRefused(reason);
  }

  const std::function<void(const std::string&)>& onStage_;
  TSmtpTrace* next_ = nullptr;
  std::string last_;
};

// The AUTH exchange that was accepted, or null.
const TStageRecord* AcceptedLogin(const TDeliveryObserver& observer) {
  for (const TStageRecord& stage : observer.Stages())
    if (stage.Kind == SK_Auth && stage.Ok) return &stage;
  return nullptr;
}

std::string CancelledDetails(const TDeliveryObserver& observer) {
  std::string text = "The test run was cancelled.\r\n";
  for (const std::string& line : TranscriptLines(observer)) text += TerminalSafe(line) + "\r\n";
  return text;
}

}  // namespace

std::mutex& LibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

TRunCancel::~TRunCancel() {
  Forget();
}

void TRunCancel::Cancel() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  CancelFromSignal();
}

void TRunCancel::CancelFromSignal() noexcept {
  cancelled_ = true;
  if (const int fd = watchFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TRunCancel::Track(int handle) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const int fresh = handle >= 0 ? ::fcntl(handle, F_DUPFD_CLOEXEC, 0) : -1;
  if (const int old = watchFd_.exchange(fresh); old >= 0) ::close(old);
  if (fresh >= 0 && cancelled_) ::shutdown(fresh, SHUT_RDWR);
}

void TRunCancel::Forget() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const int old = watchFd_.exchange(-1); old >= 0) ::close(old);
}

void TRunCancel::Watch(TSMTPSend& smtp) {
  TTCPBlockSocket& sock = smtp.Sock();
  // Every transfer asks the heartbeat first, so a cancelled run's next one fails unsent; the
  // socket clears StopFlag when it sees it, so it is set again each time.
  if (sock.HeartbeatRate <= 0) sock.HeartbeatRate = kHeartbeatMs;
  sock.OnHeartbeat = [this, next = std::move(sock.OnHeartbeat)](TBlockSocket* sender) {
    if (next) next(sender);
    if (cancelled_) sender->StopFlag = true;
  };
  sock.OnCreateSocket = [this, next = std::move(sock.OnCreateSocket)](TBlockSocket* sender) {
    if (next) next(sender);
    Track(sender->SocketHandle());
    if (cancelled_) throw ERunCancelled();
  };
  sock.OnStatus = [this, next = std::move(sock.OnStatus)](
                      TBlockSocket* sender, THookSocketReason reason, const std::string& value) {
    if (reason == HR_SocketClose) Forget();
    if (next) next(sender, reason, value);
  };
}

std::string SuccessLine(const TDeliveryObserver& observer, std::chrono::milliseconds took) {
  const TTlsSummary& tls = observer.Tls();
  std::string line = "OK: ";
  line += tls.Established ? TlsVersionText(tls.Protocol) : std::string("no TLS");
  const TStageRecord* login = AcceptedLogin(observer);
  line += login != nullptr ? ", logged in with " + Shown(login->Detail) : ", no login";
  return line + ", " + SecondsText(took);
}

std::string ClearLoginWarning(const TDeliveryObserver& observer, const THintActions& actions) {
  if (observer.Tls().Established) return {};
  for (const TStageRecord& stage : observer.Stages()) {
    // A challenge-response login sends a digest, never the password itself.
    if (stage.Kind != SK_Auth || stage.NotSent || stage.Detail == "CRAM-MD5") continue;
    return "Warning: the password went to the server without TLS (AUTH " + Shown(stage.Detail) +
           "), readable on the way; " + actions.StartTls + " or " + actions.TlsFromFirstByte + ".";
  }
  return {};
}

TWindowRunOutcome RunForWindow(const TSettingsValues& fields, const std::string& settingsPath,
                               TRunCancel& cancel,
                               const std::function<void(const std::string&)>& onStage,
                               const THintActions& actions) {
  TWindowRunOutcome out;
  try {
    const std::lock_guard<std::mutex> hold(LibraryMutex());
    TDeliveryObserver observer;
    TStageTrace stages(onStage);
    TDeliveryOptions options;
    options.Observer = &observer;
    options.Configure = [&](TSMTPSend& smtp) {
      cancel.Watch(smtp);
      stages.Attach(smtp);
    };
    const auto started = std::chrono::steady_clock::now();
    out.Run = RunTestMail(fields, settingsPath, options);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // A run that got through before the request took hold ended by itself.
    out.Cancelled = cancel.Cancelled() && !out.Run.Result;
    if (out.Cancelled) {
      out.Run.PaneLines.resize(1);
      out.Run.PaneLines.push_back("Cancelled");
      out.Run.Composed = true;
      out.Details = CancelledDetails(observer);
      return out;
    }
    if (!out.Run.Composed) {
      out.Details = "The test mail could not be composed: " + TerminalSafe(out.Run.Error) + "\r\n";
      return out;
    }
    out.Details = DiagnosticsText(observer, actions);
    std::vector<std::string> lines;
    if (std::string warning = ClearLoginWarning(observer, actions); !warning.empty())
      lines.push_back(std::move(warning));
    const std::vector<std::string> hints = BuildHints(observer, actions);
    if (!hints.empty())
      lines.push_back(TerminalSafe(hints.front()));
    else if (out.Run.Result)
      lines.push_back(SuccessLine(observer, took));
    for (const std::string& line : lines) out.Strip += (out.Strip.empty() ? "" : " ") + line;
  } catch (const std::exception& e) {
    out.Run.Composed = false;
    out.Run.Error = e.what();
  } catch (...) {
    out.Run.Composed = false;
    out.Run.Error = "Unknown error in the test run.";
  }
  return out;
}

}  // namespace qvx
