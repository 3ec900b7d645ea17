// quenvarox-cli's test mail as the real server stores it: a Message-ID on every mail, the one the
// JSON report names; "Auto-Submitted: auto-generated" on the mails of the runs no person
// watches (--monitoring, --each) and on no other.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "tests/cli/cli_run.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/temp_dir.h"

namespace qvx::test {
namespace {

// The mail's top header lines, from the first to the one before the first Content-* line.
std::vector<std::string> TopFields(const std::string& content) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = content.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string line = content.substr(pos, end - pos);
    if (line.rfind("Content-", 0) == 0) break;
    if (line[0] != ' ') fields.push_back(line.substr(0, line.find(':')));
    pos = end + 2;
  }
  return fields;
}

std::string Field(const std::string& content, const std::string& name) {
  const std::size_t at = content.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return content.substr(start, content.find("\r\n", start) - start);
}

// A settings file `name` in `dir` for a mail from `from` to the server.
std::string Settings(TTempDir& dir, const std::string& name, const SmtpdHarness& smtpd,
                     const std::string& from) {
  TSettingsValues v;
  v.Host = "127.0.0.1";
  v.Port = smtpd.PortText();
  v.From = from;
  v.To = "to@example.test";
  const std::string path = dir.File(name);
  SaveSettings(path, v);
  return path;
}

TEST(CliMailHeader, MessageIdAlwaysAutoSubmittedOnlyWhenNobodyWatches) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd;
  TTempDir dir("qvx-header");
  const std::string from = "Jana Nov\xC3\xA1kov\xC3\xA1 <jana@example.cz>";
  const std::string first = Settings(dir, "first.txt", smtpd, from);
  const std::string second = Settings(dir, "second.txt", smtpd, from);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::size_t mails;
    bool autoSubmitted;
  } runs[] = {
      {"a person's run", {"--settings", first}, 1, false},
      {"a person's run, JSON", {"--settings", first, "--json"}, 1, false},
      {"--monitoring", {"--settings", first, "--monitoring"}, 1, true},
      {"--each", {"--each", first, second}, 2, true},
      {"--each, JSON", {"--each", first, second, "--json"}, 2, true},
  };
  const std::vector<std::string> person = {"From",         "To",       "Subject",   "Date",
                                           "MIME-Version", "X-mailer", "Message-ID"};
  std::vector<std::string> unwatched = person;
  unwatched.push_back("Auto-Submitted");
  std::vector<std::string> ids;
  std::size_t seen = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    const TCliOutcome run = RunCliProgram(QVX_CLI_PATH, r.args);
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
    const auto messages = smtpd.WaitForMessages(seen + r.mails);
    ASSERT_EQ(messages.size(), seen + r.mails) << smtpd.ServerLog();
    std::vector<std::string> runIds;
    for (std::size_t m = seen; m < messages.size(); ++m) {
      const std::string& content = messages[m].Content;
      EXPECT_EQ(TopFields(content), r.autoSubmitted ? unwatched : person) << content;
      EXPECT_EQ(Field(content, "Auto-Submitted"), r.autoSubmitted ? "auto-generated" : "");
      const std::string id = Field(content, "Message-ID");
      EXPECT_TRUE(std::regex_match(id, std::regex("<[0-9a-f.]+@example\\.cz>"))) << id;
      runIds.push_back(id);
      ids.push_back(id);
    }
    seen = messages.size();
    // The report names each mail by its Message-ID.
    if (r.args.back() == "--json") {
      for (const std::string& id : runIds)
        EXPECT_NE(run.Out.find("\"message_id\": \"" + id + "\""), std::string::npos) << run.Out;
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// A probe sends no mail, so its report has no Message-ID; a sender without a domain takes the
// EHLO name's when that is a full domain name.
TEST(CliMailHeader, ProbeHasNoMessageIdAndTheEhloNameStandsInForADomain) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd;
  TTempDir dir("qvx-header");
  const std::string settings = Settings(dir, "s.txt", smtpd, "jana");
  const TCliOutcome probe =
      RunCliProgram(QVX_CLI_PATH, {"--settings", settings, "--json", "--stop-after", "rcpt"});
  EXPECT_EQ(probe.Exit, 0) << probe.Out << probe.Err;
  EXPECT_NE(probe.Out.find("\"message_id\": null\n}"), std::string::npos) << probe.Out;
  const TCliOutcome sent = RunCliProgram(
      QVX_CLI_PATH, {"--settings", settings, "--json", "--ehlo", "client.example.test"});
  EXPECT_EQ(sent.Exit, 0) << sent.Out << sent.Err;
  const auto messages = smtpd.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
  const std::string id = Field(messages[0].Content, "Message-ID");
  EXPECT_TRUE(std::regex_match(id, std::regex("<[0-9a-f.]+@client\\.example\\.test>"))) << id;
  EXPECT_NE(sent.Out.find("\"message_id\": \"" + id + "\"\n}"), std::string::npos) << sent.Out;
}

}  // namespace
}  // namespace qvx::test
