// docs/json-report.md names every field of the JSON document: each field the writer has (a
// literal name in its sources) is in the file, each field the file names is in the writer, and
// each path of a real document (a delivery with the arrival check against aiosmtpd and dovecot)
// is documented.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/settings.h"
#include "tests/cli/cli_run.h"
#include "tests/cli/cli_settings.h"
#include "tests/support/dovecot_imap.h"
#include "tests/support/json_paths.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace qvx::test {
namespace {

std::string Source(const std::string& name) {
  std::ifstream in(std::string(QVX_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The documented paths: the first column of every table row, in backticks.
std::set<std::string> DocumentedPaths() {
  std::set<std::string> paths;
  std::istringstream doc(Source("docs/json-report.md"));
  for (std::string line; std::getline(doc, line);)
    if (line.rfind("| `", 0) == 0) paths.insert(line.substr(3, line.find('`', 3) - 3));
  return paths;
}

std::string LastName(const std::string& path) {
  std::string name = path.substr(path.rfind('.') + 1);
  if (name.ends_with("[]")) name.resize(name.size() - 2);
  return name;
}

const char* kWriters[] = {"diag/diagnostics_json.cpp", "diag/arrival_json.cpp", "cli/each.cpp"};

TEST(CliJsonDoc, WriterAndDocumentNameTheSameFields) {
  std::set<std::string> written;
  std::string sources;
  const std::regex key(R"((?:Field|Key|IntOrNull\(json,)\s*\(?\s*"([a-z0-9_]+)\")");
  for (const char* file : kWriters) {
    const std::string text = Source(file);
    ASSERT_FALSE(text.empty()) << file;
    sources += text;
    for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it)
      written.insert((*it)[1]);
  }
  std::set<std::string> documented;
  for (const std::string& path : DocumentedPaths())
    if (LastName(path) != "*") documented.insert(LastName(path));
  for (const std::string& name : written)
    EXPECT_TRUE(documented.count(name)) << "\"" << name << "\" is written but not documented";
  for (const std::string& name : documented)
    EXPECT_NE(sources.find("\"" + name + "\""), std::string::npos)
        << "\"" << name << "\" is documented but never written";
}

// A document's path as the file names it: the parts that share a form are documented once.
std::string Documented(std::string path, const std::set<std::string>& doc) {
  for (const char* shared : {"tls", "certificate", "transcript"}) {
    const std::string inner = std::string(".session.") + shared;
    if (const std::size_t at = path.find(inner); at != std::string::npos)
      return path.substr(at + 9);
  }
  path = std::regex_replace(path, std::regex(R"(\.verdicts\.(spf|dkim|dmarc)\.)"), ".verdicts.*.");
  if (path.rfind("dsn.report.", 0) == 0 && !doc.count(path)) return "arrival." + path.substr(11);
  return path;
}

TEST(CliJsonDoc, EveryPathOfADocumentIsDocumented) {
  if (!DovecotAvailable() || !SmtpdAvailable())
    GTEST_SKIP() << "dovecot or aiosmtpd is not installed, or this is not root";
  DovecotImap::Options o;
  o.Users = {{"alice", "secret"}};
  o.TlsCert = TestCerts().ServerCert;
  o.TlsKey = TestCerts().ServerKey;
  DovecotImap dovecot(o);
  SmtpdHarness smtpd;
  TTempDir dir("qvx-json-doc");
  const std::string settings = MailSettings(dir.File("s.txt"), smtpd.PortText());
  TCliOutcome run;
  std::thread cli([&] {
    run = RunCliProgram(QVX_CLI_PATH,
                        {"--settings", settings, "--json", "--dsn", "--arrival",
                         "imaps://alice@127.0.0.1:" + dovecot.ImapsPortText(),
                         "--arrival-password-stdin", "--ca-file", TestCerts().CaCert},
                        "secret\n");
  });
  for (const SmtpdHarness::Message& m : smtpd.WaitForMessages(1, 20000))
    EXPECT_TRUE(
        dovecot.Deliver("alice", "INBOX",
                        "Authentication-Results: mx; spf=pass; dkim=none; dmarc=none\r\n"
                        "Received: from a by b with ESMTP id 1; 7 May 2024 10:00:00 +0000\r\n"
                        "X-Spam-Status: No, score=0.1\r\n" +
                            m.Content));
  cli.join();
  ASSERT_EQ(run.Exit, 0) << run.Out << run.Err;
  const std::set<std::string> doc = DocumentedPaths();
  for (const std::string& path : TJsonPaths::Of(run.Out))
    EXPECT_TRUE(doc.count(Documented(path, doc))) << path << " is not documented";
}

}  // namespace
}  // namespace qvx::test
