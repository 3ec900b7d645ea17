// quenvarox-cli's messages name what is at fault: the settings file and its line for a port it
// may not hold, the proxy and its address (and whether it was reached) for a proxy that fails,
// the file and its first byte no text holds for a binary settings file; a byte-order mark before
// the host is no part of its name.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/raw_peer.h"
#include "tests/support/temp_dir.h"

namespace qvx::test {
namespace {

// The twelve lines of a settings file after `head` (its first lines).
std::string SettingsText(const std::string& head, int headLines) {
  std::string text = head;
  for (int line = headLines; line < 12; ++line) text += line >= 10 ? "False\r\n" : "\r\n";
  return text;
}

// `text` with "{proxy}" replaced by `proxy`.
std::string WithProxy(std::string text, const std::string& proxy) {
  if (const std::size_t at = text.find("{proxy}"); at != std::string::npos)
    text.replace(at, 7, proxy);
  return text;
}

TEST(CliMessages, NameWhatIsAtFault) {
  const TTempDir dir("qvx-cli-messages");
  const std::string settings = dir.File("Setting.txt");
  RawListener smtp;  // takes connections, says nothing
  const std::string smtpPort = std::to_string(smtp.Port());
  const std::vector<std::string> probe = {"--host", "127.0.0.1",    "--port",
                                          smtpPort, "--stop-after", "connect"};
  struct TCase {
    const char* name;
    std::string file;  // the settings file's text; empty: none
    std::vector<std::string> args;
    std::vector<ProxyStep> proxy;  // a scripted proxy, "{proxy}" in args and says
    int exit;
    std::string says;  // on standard error
  };
  const std::vector<TCase> cases = {
      {"a settings file's port that names no port",
       SettingsText("127.0.0.1\r\nsmtpx\r\n", 2),
       {"--stop-after", "connect"},
       {},
       2,
       "quenvarox-cli: \"" + settings +
           "\", line 2 (the port): expected a port number from 1 to 65535 or a service name, got "
           "\"smtpx\""},
      {"a SOCKS proxy whose name does not resolve",
       "",
       {"--socks", "no-such-host.invalid:1080"},
       {},
       3,
       "hint: No connection to the SOCKS proxy no-such-host.invalid:1080 (Host not found). Check "
       "the proxy's name and port"},
      {"a SOCKS 5 proxy that answers with a bad method byte",
       "",
       {"--socks", "{proxy}"},
       {ProxyStep::ReadN(3), ProxyStep::Send(std::string("\x05\x7f", 2))},
       3,
       "hint: The SOCKS proxy {proxy} did not connect to 127.0.0.1:" + smtpPort +
           " (the SOCKS proxy sent an invalid reply). Check the proxy's settings"},
      {"an HTTP proxy that refuses the tunnel",
       "",
       {"--http-proxy", "{proxy}"},
       {ProxyStep::Until("\r\n\r\n"), ProxyStep::Send("HTTP/1.0 403 Forbidden\r\n\r\n")},
       3,
       "hint: The HTTP proxy {proxy} did not connect to 127.0.0.1:" + smtpPort +
           " (the HTTP proxy refused the tunnel (\"HTTP/1.0 403 Forbidden\"))"},
      {"a settings file that starts with a UTF-8 byte-order mark",
       SettingsText("\xEF\xBB\xBF"
                    "127.0.0.1\r\n" +
                        smtpPort + "\r\n",
                    2),
       {"--stop-after", "connect"},
       {},
       0,
       ""},
      {"a binary settings file",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       {"--stop-after", "connect"},
       {},
       2,
       "quenvarox-cli: Cannot open file \"" + settings +
           "\". Not a text file (byte 0x7F at offset 0)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedProxy> proxy;
    std::string address;
    if (!c.proxy.empty()) {
      proxy.emplace(c.proxy, false, 5000, 100);
      address = "127.0.0.1:" + std::to_string(proxy->Port());
    }
    std::vector<std::string> args;
    if (!c.file.empty()) {
      WriteFile(settings, c.file);
      args = {"--settings", settings};
    } else {
      args = probe;
    }
    for (const std::string& arg : c.args) args.push_back(WithProxy(arg, address));
    const TCliOutcome run = RunCliProgram(QVX_CLI_PATH, args);
    EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
    if (!c.says.empty()) {
      EXPECT_NE(run.Err.find(WithProxy(c.says, address)), std::string::npos) << run.Err;
    }
  }
}

}  // namespace
}  // namespace qvx::test
