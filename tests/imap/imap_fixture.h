#pragma once

// The scripted peer of tests/support/fake_smtp_server.h plays IMAP as well: its script is lines
// the server sends (S:) and expects (C:), and this client's tags are predictable (A0001, A0002,
// ... per connection).

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "imap/imap_trace.h"
#include "imap/imapsend.h"
#include "net/tcpsocket.h"
#include "tests/support/fake_smtp_server.h"

namespace qvx::test {

// A client aimed at `server`, with a short Timeout.
inline std::unique_ptr<TIMAPSend> ImapClientFor(const FakeSmtpServer& server,
                                                int timeoutMs = 2000) {
  auto imap = std::make_unique<TIMAPSend>();
  imap->TargetHost = "127.0.0.1";
  imap->TargetPort = server.PortText();
  imap->Timeout = timeoutMs;
  return imap;
}

// A greeting that logs the client in at once, with the capabilities a mailbox test needs.
inline const char* kPreauth =
    "S: * PREAUTH [CAPABILITY IMAP4rev1 IDLE UIDPLUS LITERAL+ SPECIAL-USE] ready\n";

// One scripted case: the server's side, what the client does, and what it must end with.
struct ImapCase {
  const char* name;
  std::string script;
  std::function<bool(TIMAPSend&)> run;
  bool ok = true;
  std::string error{};  // ErrorText must contain it ("": be empty after success)
  std::function<void(TIMAPSend&)> setup = nullptr;
  std::function<void(TIMAPSend&)> check = nullptr;
};
inline void PrintTo(const ImapCase& c, std::ostream* os) {
  *os << c.name;
}

// Every trace event as one line of text.
class TImapRecorder : public TImapTrace {
 public:
  std::vector<std::string> Events;

  void CommandSent(const TImapCommand& c) override {
    std::string line = "C " + c.Tag + (c.Tag.empty() ? "" : " ") + c.Shown;
    for (const std::size_t n : c.LiteralSizes) line += " +" + std::to_string(n);
    if (c.SecretBytes > 0) line += " secret:" + std::to_string(c.SecretBytes);
    if (!c.Mechanism.empty()) line += " [" + c.Mechanism + "]";
    Events.push_back(line);
  }
  void CommandNotSent(TImapStep, const std::string& why) override { Events.push_back("X " + why); }
  void SecretSent(TImapStep, std::size_t bytes) override {
    Events.push_back("K " + std::to_string(bytes));
  }
  void ResponseRead(const TImapTraceResponse& r) override {
    std::string line = "R";
    if (r.Secret) {
      line += " secret " + std::to_string(r.Status) + " " + r.Code + " " + std::to_string(r.Bytes);
    } else {
      for (const std::string& piece : r.Lines) line += " " + piece;
      for (const std::size_t n : r.LiteralSizes) line += " <" + std::to_string(n) + ">";
    }
    if (r.Final) line += r.Accepted ? " final ok" : " final refused";
    Events.push_back(line);
  }
  void ReadFailed(const TImapReadFailure& f) override {
    Events.push_back("F " + std::to_string(f.End) + " " + f.Limit +
                     (f.Partial.empty() ? "" : " partial:" + f.Partial));
  }
  void LoginErrorRead(const std::string& mechanism, const std::string& json) override {
    Events.push_back("E " + mechanism + " " + json);
  }
  void TlsStarting(bool first) override { Events.push_back(first ? "T first byte" : "T starttls"); }
  void TlsUp() override { Events.push_back("T up"); }
  void TlsRefused(const std::string& why) override { Events.push_back("T refused " + why); }

  std::string Text() const {
    std::string all;
    for (const std::string& e : Events) all += e + "\n";
    return all;
  }
};

}  // namespace qvx::test
