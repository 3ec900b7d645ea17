#include "app/testrun.h"

#include <exception>
#include <new>

#include "codec/strutil.h"
#include "diag/report.h"
#include "dispatch/session_runner.h"
#include "dispatch/zvr_network.h"
#include "mime/message_id.h"

namespace qvx {

TStringList BuildBodyList(const TSettingsValues& f) {
  return TStringList{f.Host, f.Port, f.UserName, "", f.From, f.To, f.CC, "", f.Subject, f.Body};
}

TStringList BuildAttachmentList(const std::string& settingsPath) {
  TStringList list;
  if (SettingsFileExists(settingsPath)) list.Add(settingsPath);
  return list;
}

std::string FormatRunTime(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

void AppendPaneText(std::vector<std::string>& pane, std::string_view text) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find_first_of("\r\n", pos);
    // The rest after the last break is always added, even when empty: "a\r\n" gives "a" and "",
    // and an empty text gives one empty line.
    if (end == std::string_view::npos) {
      pane.emplace_back(text.substr(pos));
      return;
    }
    pane.emplace_back(text.substr(pos, end - pos));
    // CR LF is skipped as one break, a lone CR or LF as one as well: in "a\r\nb" the CR is at 1
    // and the search goes on at 3.
    pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
}

namespace {

// The pane after a run: its report, then the report again after "Result : ".
void AddReport(TTestRunOutcome& out, std::string report) {
  AppendPaneText(out.PaneLines, report);
  AppendPaneText(out.PaneLines, "Result : " + report);
  out.Report = std::move(report);
}

}  // namespace

std::string ClearPasswordRefusal(const std::string& settingsPath) {
  return "The settings file \"" + settingsPath +
         "\" holds the password in the clear (line 4) and could not be rewritten sealed: it is "
         "not sent. Make the file writable for this user, or remove the password from it.";
}

TTestRunOutcome RunTestMail(const TSettingsValues& f, const std::string& settingsPath,
                            const TDeliveryOptions& options) {
  TTestRunOutcome out;
  out.PaneLines.push_back(FormatRunTime(std::time(nullptr)));
  std::string report;
  std::size_t attachedBytes = 0;
  try {
    const TStringList body = BuildBodyList(f);
    std::vector<TMailAttachment> attachments;
    if (!BuildAttachmentList(settingsPath).Empty()) {
      // What goes out is checked first: a regular file of bounded size, its password sealed.
      std::string text;
      TWipeOnExit wipeText(text);
      if (std::string error = ReadSettingsText(settingsPath, text); !error.empty()) {
        out.Error = std::move(error);
        return out;
      }
      if (SettingsTextHoldsClearPassword(text)) {
        out.Error = ClearPasswordRefusal(settingsPath);
        return out;
      }
      attachedBytes = text.size();
      // The checked text is what goes out, without the blind copy's addresses.
      attachments.push_back(
          {settingsPath.substr(settingsPath.rfind('/') + 1), SettingsTextWithoutBcc(text)});
    }
    TDeliveryOptions sending = options;
    if (sending.MessageId.empty())
      sending.MessageId = NewMessageId(MessageIdDomain(f.From, sending.EhloName));
    out.MessageId = sending.MessageId;
    out.Result = ZVR_Email::SendTestMail(f.Host, f.Port, f.UserName, f.Password, f.AutoTLS,
                                         f.FullSSL, f.From, f.To, f.CC, f.BC, f.Subject, body,
                                         attachments, report, sending);
    out.Composed = true;
  } catch (const std::bad_alloc&) {
    out.Error = "Not enough memory to compose the test mail";
    if (attachedBytes > 0)
      out.Error += " with the attachment \"" + settingsPath + "\" (" +
                   std::to_string(attachedBytes) + " bytes)";
    out.Error += ".";
    return out;
  } catch (const std::exception& e) {
    out.Error = e.what();
    return out;
  } catch (...) {
    out.Error = "Unknown error while composing the test mail.";
    return out;
  }
  AddReport(out, std::move(report));
  return out;
}

TTestRunOutcome RunProbe(const TSettingsValues& f, TStopLevel level,
                         const TDeliveryOptions& options) {
  TTestRunOutcome out;
  out.PaneLines.push_back(FormatRunTime(std::time(nullptr)));
  TSessionRequest request{.Host = f.Host,
                          .Port = f.Port,
                          .UserName = f.UserName,
                          .Password = f.Password,
                          .AutoTls = f.AutoTLS,
                          .FullSsl = f.FullSSL,
                          .Sender = f.From,
                          .To = f.To,
                          .CC = f.CC,
                          .BCC = f.BC};
  TWipeOnExit wipePassword(request.Password);
  std::vector<TReportLine> report;
  out.Result = RunSession(request, level, report, options);
  out.Composed = true;
  AddReport(out, RenderReport(report));
  return out;
}

}  // namespace qvx
