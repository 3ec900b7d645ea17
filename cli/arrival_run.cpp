#include "cli/arrival_run.h"

#include "cli/option_checks.h"
#include "diag/observer.h"
#include "dispatch/arrival_check.h"
#include "imap/imapsend.h"
#include "net/ssl.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

namespace qvx::cli {

namespace {

TMailboxRequest MailboxRequest(const TCliOptions& opts, const TCliSecrets& secrets,
                               const TSettingsValues& fields, const std::string& urlText,
                               const TDeliveryObserver& observer) {
  TMailboxRequest request;
  ParseMailboxUrl(urlText, request.Url);  // checked when the command line was read
  request.UserName = fields.UserName;
  // The mailbox's own password when given; else the SMTP account's password or token.
  if (opts.Has(CO_ArrivalPassword)) {
    request.Password = &secrets[CS_ArrivalPassword];
  } else if (!secrets[CS_Token].empty()) {
    request.OAuthToken = &secrets[CS_Token];
  } else {
    request.Password = &fields.Password;
  }
  request.Accepted = AcceptedAt(observer);
  request.Origin = observer.Start();
  request.TimeoutMs = ArrivalTimeoutMs(opts);
  request.Keep = opts.Keep;
  // imap:// without STARTTLS: the password goes in clear only when the SMTP side may too.
  request.PlainLogin = opts.PlainAuth;
  request.Configure = [&opts, &secrets](TIMAPSend& imap) {
    if (opts.Timeout) imap.Timeout = *opts.Timeout;
    ApplySocketOptions(opts, secrets, imap.Sock(), imap.Timeout);
  };
  return request;
}

}  // namespace

bool ArrivalAsked(const TCliOptions& opts) {
  return opts.Has(CO_Arrival) || opts.Has(CO_Dsn);
}

void ApplySocketOptions(const TCliOptions& opts, const TCliSecrets& secrets, TTCPBlockSocket& sock,
                        std::int32_t timeoutMs) {
  if (opts.Socks) {
    const std::string version = opts.SocksVersion.value_or("5");
    sock.SocksIP = opts.Socks->Host;
    sock.SocksPort = opts.Socks->Port;
    sock.SocksType = version == "5" ? ST_Socks5 : ST_Socks4;
    // Plain SOCKS 4 carries only an IPv4 address, so the name is resolved here first.
    sock.SocksResolver = version != "4";
    sock.SocksUsername = opts.SocksUser.value_or("");
    sock.SocksPassword = secrets[CS_SocksPassword];
  } else if (opts.HttpProxy) {
    sock.HTTPTunnelIP = opts.HttpProxy->Host;
    sock.HTTPTunnelPort = opts.HttpProxy->Port;
    sock.HTTPTunnelUser = opts.ProxyUser.value_or("");
    sock.HTTPTunnelPass = secrets[CS_ProxyPassword];
  }
  if (opts.ConnectTimeout) sock.ConnectionTimeout = *opts.ConnectTimeout;
  if ((opts.Socks || opts.HttpProxy) && sock.ConnectionTimeout <= 0 && timeoutMs > 0) {
    // The proxy's answers are waited for like a reply: a silent or trickling proxy must not
    // hold the run longer than the server could.
    sock.ConnectionTimeout = timeoutMs;
  }
  if (TCustomSSL* layer = sock.TlsLayer()) {
    if (opts.CaFile) layer->StoreCAFile(*opts.CaFile);
    if (opts.Insecure) layer->VerifyCert = false;
  }
}

TArrivalRun RunArrivalChecks(const TCliOptions& opts, const TCliSecrets& secrets,
                             const TSettingsValues& fields, const TTestRunOutcome& outcome,
                             const TDeliveryObserver& observer) {
  TArrivalRun run;
  if (!outcome.Composed || !outcome.Result) {
    run.Skipped = "the mail was not accepted";
    return run;
  }
  const std::string messageId = "<" + outcome.MessageId + ">";
  if (opts.Arrival) {
    TMailboxRequest request = MailboxRequest(opts, secrets, fields, *opts.Arrival, observer);
    request.MessageId = messageId;
    TArrivalReport report;
    report.Check = CheckMailbox(request);
    if (report.Check.Find.FoundIn != FI_None)
      report.Headers = ReadArrivalHeaders(report.Check.Find.Header);
    run.Arrival = std::move(report);
  }
  if (opts.Dsn) {
    TDsnOutcome dsn;
    for (const std::string& line : observer.Capabilities())
      dsn.Offered = dsn.Offered || CapabilityLineOffers(line, "DSN");
    dsn.EnvelopeId = DsnEnvelopeIdFor(outcome.MessageId);
    if (opts.DsnArrival && dsn.Offered) {
      TMailboxRequest request = MailboxRequest(opts, secrets, fields, *opts.DsnArrival, observer);
      request.EnvelopeId = dsn.EnvelopeId;
      dsn.Check = CheckMailbox(request);
      if (dsn.Check->Find.FoundIn != FI_None)
        dsn.Report = ReadDeliveryStatus(dsn.Check->Find.Message);
    }
    run.Dsn = std::move(dsn);
  }
  return run;
}

std::string MetricsAccount(const TSettingsValues& fields) {
  return (fields.UserName.empty() ? "" : fields.UserName + "@") + fields.Host + ":" + fields.Port;
}

}  // namespace qvx::cli
