#include "dispatch/arrival_check.h"

#include <algorithm>

#include "codec/deadline.h"
#include "codec/strutil.h"
#include "diag/observer.h"
#include "imap/imapsend.h"

namespace qvx {

namespace {

std::int64_t MsBetween(std::chrono::steady_clock::time_point a,
                       std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The step the check failed at: the last record that did not succeed.
TImapStep FailedStep(const TImapSessionRecord& record) {
  for (auto it = record.Stages.rbegin(); it != record.Stages.rend(); ++it)
    if (!it->Ok) return it->Step;
  return IM_Other;
}

// Runs the session on `imap` (its observer attached) and fills `check`.
void RunCheck(const TMailboxRequest& request, TIMAPSend& imap, TMailboxCheck& check) {
  if (check.User.empty()) {
    check.Failure = "no user name to log in to the mailbox with (name one in the URL)";
    return;
  }
  if (!imap.OpenSession()) {
    check.Failure = imap.ErrorText().empty() ? imap.SessionEnd() : imap.ErrorText();
    return;
  }
  if (!imap.LoggedIn()) {
    check.Failure = "not logged in to the mailbox";
    return;
  }
  TFindRequest find;
  find.Folder = ModifiedUtf7(request.Url.Folder);
  find.MessageId = request.MessageId;
  find.EnvelopeId = request.EnvelopeId;
  const std::int64_t spent = MsBetween(request.Accepted, std::chrono::steady_clock::now());
  find.WaitMs = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(request.TimeoutMs - std::max<std::int64_t>(spent, 0), 0, INT32_MAX));
  find.PollMs = request.PollMs;
  find.Delete = !request.Keep;
  check.Find = FindMessage(imap, find);
  if (check.Find.FoundIn != FI_None) {
    // FoundTick is of the tick counter: measured back from now onto the steady clock.
    const auto since = std::chrono::milliseconds(ElapsedTicks(check.Find.FoundTick, TickNow()));
    const auto found = std::chrono::steady_clock::now() - since;
    check.DelayMs = std::max<std::int64_t>(MsBetween(request.Accepted, found), 0);
  }
  check.Made = check.Find.Completed;
  if (!check.Made) check.Failure = check.Find.Error.empty() ? imap.ErrorText() : check.Find.Error;
  if (imap.SessionEnd().empty()) imap.Logout();
}

}  // namespace

std::chrono::steady_clock::time_point AcceptedAt(const TDeliveryObserver& observer) {
  for (const TStageRecord& s : observer.Stages())
    if (s.Kind == SK_Message && s.Ok) return observer.Start() + std::chrono::milliseconds(s.EndMs);
  return std::chrono::steady_clock::now();
}

TMailboxCheck CheckMailbox(const TMailboxRequest& request) {
  TMailboxCheck check;
  check.Url = request.Url;
  check.TimeoutMs = request.TimeoutMs;
  check.User = request.Url.User.empty() ? request.UserName : request.Url.User;
  TImapObserver observer(request.Origin);
  try {
    TIMAPSend imap;
    imap.TargetHost = request.Url.Host;
    imap.TargetPort = request.Url.Port;
    imap.UserName = check.User;
    if (request.Password != nullptr && !request.Password->empty()) {
      imap.Password = *request.Password;
    } else if (request.OAuthToken != nullptr) {
      imap.OAuthToken = *request.OAuthToken;
    }
    imap.FullSSL = request.Url.Tls;
    imap.AutoTLS = !request.Url.Tls;
    imap.PlainLogin = request.PlainLogin;
    if (request.Configure) request.Configure(imap);
    observer.Attach(imap);
    RunCheck(request, imap, check);
    observer.Detach(imap);
  } catch (const std::exception& e) {
    check.Made = false;
    check.Failure = std::string("an error during the check: ") + e.what();
  }
  check.Session = observer.Record();
  if (!check.Made) check.FailedStep = FailedStep(check.Session);
  return check;
}

}  // namespace qvx
