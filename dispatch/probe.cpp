/*
 * Runs a trial SMTP session up to a chosen level and reports how it went, without ever sending
 * message data. ProbeSession sets up a client from the request, attaches the optional observer,
 * and then takes one of three paths: a bare socket connection, a step-by-step TLS negotiation, or
 * OpenSession followed by the login check or a trial envelope. Each outcome is appended to the
 * caller's report as text, and exceptions end there too, as a false result.
 */
#include "dispatch/probe.h"

#include <exception>
#include <memory>

#include "codec/strutil.h"
#include "dispatch/diagnostics.h"
#include "net/blocksocket.h"
#include "smtp/smtpsend.h"

namespace qvx {

namespace {

// The client with the single steps of OpenSession in reach.
class TProbeClient : public TSMTPSend {
 public:
  using TSMTPSend::ConnectServer;
  using TSMTPSend::SendEhlo;

  // C: <command>  S: reply; nothing is sent once a reply has ended the session.
  std::int32_t Simple(const char* command) { return SendCommand(command); }
};

// The line break goes in front, so a cleared report that gains one line reads "\r\n" plus that
// line.
void AppendLine(std::string& report, const std::string& line) {
  report += "\r\n";
  report += line;
}

std::string RemoveQuotes(const std::string& text) {
  std::string result;
  for (char c : text)
    if (c != '\'' && c != '"') result += c;
  return result;
}

bool OffersStartTls(const TSMTPSend& smtp) {
  const TStringList& reply = smtp.FullResult();
  for (std::size_t i = 1; i < reply.Count(); ++i) {
    if (reply[i].size() > 4 && UpperAscii(reply[i].substr(4)).rfind("STARTTLS", 0) == 0)
      return true;
  }
  return false;
}

}  // namespace

// The match is exact and case-sensitive; on failure `level` keeps its old value.
bool ParseProbeLevel(std::string_view text, TProbeLevel& level) {
  for (int i = PL_Connect; i <= PL_Rcpt; ++i) {
    if (text == ProbeLevelName(static_cast<TProbeLevel>(i))) {
      level = static_cast<TProbeLevel>(i);
      return true;
    }
  }
  return false;
}

const char* ProbeLevelName(TProbeLevel level) {
  // Indexed by the enum value, so the order here must follow TProbeLevel.
  static const char* const kNames[] = {"connect", "tls", "ehlo", "auth", "rcpt"};
  return kNames[level];
}

bool ProbeSession(const TProbeRequest& request, TProbeLevel level, std::string& report,
                  const TDeliveryOptions& options) {
  report.clear();
  try {
    auto smtp = std::make_unique<TProbeClient>();
    // Below auth the credentials stay out of the session: OpenSession would log in otherwise.
    if (level >= PL_Auth) {
      smtp->UserName = request.UserName;
      smtp->Password = request.Password;
    }
    smtp->TargetHost = request.Host;
    smtp->TargetPort = request.Port;
    smtp->AutoTLS = request.AutoTls;
    smtp->FullSSL = request.FullSsl;
    // Runs after the request's settings, so it can override them, and before the observer
    // attaches, which needs them final.
    if (options.Configure) options.Configure(*smtp);
    TObserverScope observing(options.Observer, *smtp);
    if (options.Observer != nullptr)
      options.Observer->AddNote(std::string("probe: stops after ") + ProbeLevelName(level) +
                                ", no mail is sent");

    // Returns false so that callers can return it or store it in `ok`. It reads the client's
    // current status, so call it before sending anything further.
    auto fail = [&](const char* stage) {
      AppendLine(report, std::string("SMTP ERROR: ") + stage + ":" + smtp->EnhancedStatusText());
      return false;
    };
    auto done = [&] {
      AppendLine(report,
                 std::string("OK (stopped after ") + ProbeLevelName(level) + ", no mail sent)");
      return true;
    };
    auto quit = [&] {
      if (!smtp->CloseSession()) return fail("Logout");
      return done();
    };
    TTCPBlockSocket& sock = smtp->Sock();

    if (level == PL_Connect) {
      sock.CloseConnection();
      sock.BindTo(smtp->IPInterface, "0");
      if (sock.LastErrorCode() == 0) sock.ConnectTo(smtp->TargetHost, smtp->TargetPort);
      const bool ok = sock.LastErrorCode() == 0;
      // Copied before the close, which may change the socket's error state.
      const std::string error = sock.LastErrorText();
      sock.CloseConnection();
      if (!ok) {
        AppendLine(report, "SMTP ERROR: Connect:" + error);
        return false;
      }
      return done();
    }

    if (level == PL_Tls) {
      if (!smtp->FullSSL && !smtp->AutoTLS) {
        AppendLine(report,
                   "SMTP ERROR: StartTLS: neither STARTTLS nor TLS from the first byte asked for");
        return false;
      }
      if (!smtp->ConnectServer()) return fail("Auth");
      if (smtp->ReadReply() != 220) return fail("Auth");
      if (!smtp->FullSSL) {
        if (!smtp->SendEhlo()) return fail("Auth");
        if (!OffersStartTls(*smtp)) {
          AppendLine(report, "SMTP ERROR: StartTLS: not offered by the server");
          smtp->CloseSession();
          return false;
        }
        if (smtp->Simple("STARTTLS") != 220 || sock.LastErrorCode() != 0) return fail("Auth");
        sock.StartTlsClient();
        if (sock.LastErrorCode() != 0) return fail("Auth");
      }
      return quit();
    }

    if (!smtp->OpenSession()) return fail("Auth");
    if (level == PL_Ehlo) return quit();
    if (level == PL_Auth) {
      // OpenSession can succeed without a login having taken place, so that is checked separately.
      if (!smtp->AuthDone()) {
        fail("Auth");
        smtp->CloseSession();
        return false;
      }
      return quit();
    }

    // From here a failure only clears `ok`, so RSET and the closing of the session are still
    // attempted.
    bool ok = true;
    if (!smtp->DeclareSender(request.Sender, 0)) ok = fail("MailFrom");
    for (const std::string* list : {&request.To, &request.CC, &request.BCC}) {
      std::string text = RemoveQuotes(*list);
      while (!text.empty()) {
        const std::size_t before = text.size();
        const std::string address = ExtractMailAddress(TrimBlanks(FetchQuoted(text, ";", "\"")));
        if (!address.empty() && !smtp->AddRecipient(address)) {
          ok = fail("MailTo");
          // Leaves only the current list; the next one is still tried.
          break;
        }
        // Stops the loop if a fetch consumed nothing, which would otherwise repeat forever.
        if (text.size() >= before) break;
      }
    }
    // Integer division accepts the whole 2xx class: 250 / 100 is 2.
    if (smtp->Simple("RSET") / 100 != 2) ok = fail("Reset");
    if (!smtp->CloseSession()) ok = fail("Logout");
    return ok ? done() : false;
  } catch (const std::exception& error) {
    AppendLine(report, std::string("Chyba - ") + error.what());
    return false;
  } catch (...) {
    AppendLine(report, "Chyba - unknown error");
    return false;
  }
}

}  // namespace qvx
