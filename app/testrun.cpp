#include "app/testrun.h"

#include <exception>

#include "dispatch/zvr_network.h"

namespace qvx {

TStringList BuildBodyList(const TSettingsValues& f) {
  return TStringList{f.Host, f.Port, f.UserName, "", f.From, f.To, f.CC, f.BC, f.Subject, f.Body};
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
    if (end == std::string_view::npos) {
      pane.emplace_back(text.substr(pos));
      return;
    }
    pane.emplace_back(text.substr(pos, end - pos));
    pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
}

TTestRunOutcome RunTestMail(const TSettingsValues& f, const std::string& settingsPath,
                            const TDeliveryOptions& options) {
  TTestRunOutcome out;
  out.PaneLines.push_back(FormatRunTime(std::time(nullptr)));
  std::string report;
  try {
    const TStringList body = BuildBodyList(f);
    const TStringList attachments = BuildAttachmentList(settingsPath);
    out.Result = ZVR_Email::SendTestMail(f.Host, f.Port, f.UserName, f.Password, f.AutoTLS,
                                         f.FullSSL, f.From, f.To, f.CC, f.BC, f.Subject, body,
                                         attachments, report, options);
    out.Composed = true;
  } catch (const std::exception& e) {
    out.Error = e.what();
    return out;
  } catch (...) {
    out.Error = "Unknown error while composing the test mail.";
    return out;
  }
  AppendPaneText(out.PaneLines, report);
  AppendPaneText(out.PaneLines, "Result : " + report);
  out.Report = std::move(report);
  return out;
}

}  // namespace qvx
