#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "codec/stringlist.h"
#include "diag/stage_table.h"
#include "dispatch/zvr_network.h"

namespace qvx {

// The ten field texts in field order with empty fourth and eighth lines: neither the password
// nor the blind copy's addresses go into the mail.
TStringList BuildBodyList(const TSettingsValues& fields);

// Empty, or `settingsPath` as its only item when something exists there.
TStringList BuildAttachmentList(const std::string& settingsPath);

// "hh:nn:ss" of `when` in local time, 24-hour clock.
std::string FormatRunTime(std::time_t when);

// Appends `text` as the pane's next line; each line break inside it starts a new line.
void AppendPaneText(std::vector<std::string>& pane, std::string_view text);

struct TTestRunOutcome {
  std::vector<std::string> PaneLines;  // the pane's contents after the run
  bool Composed = false;               // SendTestMail returned; false: composing raised Error
  bool Result = false;                 // SendTestMail's result (the delivery run's)
  std::string Error;                   // message for the error box when !Composed
  std::string Report;                  // the delivery run's report text (CR LF before each line)
  std::string MessageId;               // the mail's Message-ID without angle brackets, once made
};

// The error text for a settings file whose line 4 holds a clear password: it names the file and
// says that it is not sent.
std::string ClearPasswordRefusal(const std::string& settingsPath);

// One test run: the time, SendTestMail with the fields, the body list and the settings file
// (SettingsTextWithoutBcc of what is read below, under its file name; none when nothing is
// there) with a new Message-ID (kept in MessageId), then the report and "Result : " + report. When
// composing raises, the pane keeps only the time and Error holds the message. Blocks until the
// delivery run ends. Never throws. options go on to SendTestMail (the command line's proxy
// settings). Before anything is composed the settings file to attach is read as ReadSettingsText
// does; a file that is no regular file, too large, or whose line 4 holds a clear password
// (ClearPasswordRefusal) stops the run the same way, with nothing sent. Running out of memory
// while composing names the attachment and its size.
TTestRunOutcome RunTestMail(const TSettingsValues& fields, const std::string& settingsPath,
                            const TDeliveryOptions& options = {});

// One probe of the fields' server up to `level` (a level below SL_Full; no mail is composed or
// sent): the pane gets the time, the report and "Result : " + report as after RunTestMail, and
// Composed is true. Blocks until the session ends. options go on to the session as to
// SendTestMail.
TTestRunOutcome RunProbe(const TSettingsValues& fields, TStopLevel level,
                         const TDeliveryOptions& options = {});

}  // namespace qvx
