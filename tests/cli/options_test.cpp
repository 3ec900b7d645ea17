// The cli's command line read in process: what each accepted form sets, the endpoint forms and
// the secret lines. The program itself, and the messages a user sees, are tested through the
// child process (cli_test.cpp, cli_proxy_test.cpp, cli_diag_test.cpp).
#include "cli/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/option_table.h"
#include "tests/support/temp_dir.h"

namespace qvx {
namespace {

// Runs the parse and folds both outcomes into one string: the message of the TUsageError it threw,
// or "(accepted)" when it returned. A test can then compare refusals and successes the same way,
// and a parse that wrongly succeeds shows up as "(accepted)" in the failure text. Another
// exception type is not caught here and fails the calling test.
std::string UsageMessage(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const TUsageError& e) {
    return e.Message;
  }
  return "(accepted)";
}

// The field overrides applied in order, as the program applies them.
TSettingsValues Applied(const TCliOptions& opts) {
  TSettingsValues fields;
  // Each entry pairs a pointer to a member of TSettingsValues with its text, so a later entry for
  // the same field replaces the earlier one. Values that must add up have to be merged by the
  // parser before they get here.
  for (const auto& [field, text] : opts.Fields) fields.*field = text;
  return fields;
}

TEST(CliOptions, AcceptedForms) {
  const test::TTempDir dir("qvx-cli-options");
  // A readable file for the options that take a path. The single header line is enough because
  // these cases expect the parse to accept it for --ca-file, --cert and --key; no complete
  // certificate is needed.
  const std::string caFile = dir.Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Called only after the arguments were accepted. Some checks capture caFile by reference, so
    // it has to be declared before the table and live as long as the table does.
    std::function<void(const TCliOptions&)> check;
  };
  const Case cases[] = {
      {"NothingGiven",
       {},
       [](const TCliOptions& o) {
         EXPECT_FALSE(o.Help || o.Tls || o.StartTls || o.Json || o.Transcript || o.Insecure);
         EXPECT_TRUE(o.Fields.empty());
         EXPECT_FALSE(o.Socks || o.HttpProxy || o.StopAfter || o.Timeout || o.ConnectTimeout);
         EXPECT_TRUE(o.SecretOptions().empty());
       }},
      {"FieldsInBothForms",
       {"--host", "mx.example", "--port=587", "--subject", "", "--body", "text with = sign"},
       [](const TCliOptions& o) {
         // An empty word after --subject is its value, so --body is still read as an option and
         // not swallowed. The "=" within the body text is kept, because that value is a word of
         // its own and only the option's own word is split.
         const TSettingsValues f = Applied(o);
         EXPECT_EQ(f.Host, "mx.example");
         EXPECT_EQ(f.Port, "587");
         EXPECT_EQ(f.Subject, "");
         EXPECT_EQ(f.Body, "text with = sign");
       }},
      // Repeated recipients add up; a comma outside quotes separates as ";" does.
      {"RecipientsAccumulateAndCommasSplit",
       {"--to", "a@x", "--to=b@x;c@x", "--cc", "\"Doe, Jane\" <j@x>, k@x", "--bcc", "m@x", "--bcc",
        "n@x,o@x"},
       [](const TCliOptions& o) {
         // Repeats are joined with ";" and no space: "a@x" and "b@x;c@x" give "a@x;b@x;c@x".
         const TSettingsValues f = Applied(o);
         EXPECT_EQ(f.To, "a@x;b@x;c@x");
         // The comma inside the quoted name stays. The one after <j@x> turns into ";", and the
         // space that followed it is kept, hence "; k@x".
         EXPECT_EQ(f.CC, "\"Doe, Jane\" <j@x>; k@x");
         EXPECT_EQ(f.BC, "m@x;n@x;o@x");
         // Five recipient options leave three entries, one per field. With an entry per option,
         // applying them in order would keep just the last --to and the last --bcc.
         EXPECT_EQ(o.Fields.size(), 3u);
       }},
      {"ServerWithAndWithoutItsPort",
       {"--server", "[::1]:2525", "--attach", "/etc/hostname", "--attach=/etc/hosts", "--header",
        "X-One: 1", "--header", "X-Two: two words", "--plain-auth", "-h", "--helo", "me.test",
        "--version"},
       [](const TCliOptions& o) {
         // Guards the dereferences below. Inside a lambda a failed ASSERT returns from the lambda
         // alone, so the loop still goes on to the next case.
         ASSERT_TRUE(o.Server);
         EXPECT_EQ(o.Server->Host, "::1");
         EXPECT_EQ(o.Server->Port, "2525");
         // Repeatable options keep one element per use, in the order typed, and both ways of
         // giving a value feed the same list. An unreadable attachment is refused at parse time,
         // so these two system files must exist where the test runs.
         EXPECT_EQ(o.Attach, (std::vector<std::string>{"/etc/hostname", "/etc/hosts"}));
         EXPECT_EQ(o.Headers, (std::vector<std::string>{"X-One: 1", "X-Two: two words"}));
         EXPECT_TRUE(o.PlainAuth && o.Help && o.Version);
         // --helo is another spelling of --ehlo and fills the same field; giving both counts as
         // giving the option twice, as a refusal below shows.
         EXPECT_EQ(o.EhloName, "me.test");
       }},
      {"ServerWithoutAPortLeavesItToTheMode",
       {"--server", "mx.example"},
       [](const TCliOptions& o) {
         ASSERT_TRUE(o.Server);
         EXPECT_EQ(o.Server->Host, "mx.example");
         // An empty port means that none was typed. The parser fills in no default here, unlike
         // --socks, which gets 1080 at once.
         EXPECT_EQ(o.Server->Port, "");
       }},
      // A bare --timeout / --connect-timeout is milliseconds, a bare --warn-time seconds.
      {"TimesWithAndWithoutUnits",
       {"--timeout", "5s", "--connect-timeout", "250", "--monitoring", "--warn-time", "1500ms",
        "--crit-time", "2m"},
       [](const TCliOptions& o) {
         // Both time-outs are stored in milliseconds: "5s" becomes 5 * 1000, while the bare 250 is
         // taken as it is.
         EXPECT_EQ(o.Timeout, 5000);
         EXPECT_EQ(o.ConnectTimeout, 250);
         // The monitoring limits are stored in seconds with a fraction, so 1500ms is 1500 / 1000 =
         // 1.5 and 2m is 2 * 60 = 120. These values are exact in binary, which is why a plain
         // equality check will do.
         EXPECT_EQ(o.Limits.WarnSeconds, 1.5);
         EXPECT_EQ(o.Limits.CritSeconds, 120.0);
       }},
      {"TimesInMinutesHoursAndFractions",
       {"--timeout", "0.5s", "--connect-timeout=1h", "--monitoring", "--warn-time", "0.5"},
       [](const TCliOptions& o) {
         EXPECT_EQ(o.Timeout, 500);
         // 1h is 60 * 60 * 1000 = 3600000 ms.
         EXPECT_EQ(o.ConnectTimeout, 3600000);
         EXPECT_EQ(o.Limits.WarnSeconds, 0.5);
       }},
      {"BracketedIPv6HostLosesItsBrackets",
       {"--host", "[::1]", "--port", "submission"},
       [](const TCliOptions& o) {
         EXPECT_EQ(Applied(o).Host, "::1");
         // The port stays text, so a service name passes the parse without being looked up.
         EXPECT_EQ(Applied(o).Port, "submission");
       }},
      // A flag given twice is the flag.
      {"Flags",
       {"--starttls", "--json", "--transcript", "--insecure", "--help", "--json"},
       [](const TCliOptions& o) {
         // --starttls must not switch on Tls as well: the two are separate modes, and asking for
         // both is a usage error.
         EXPECT_TRUE(o.StartTls && o.Json && o.Transcript && o.Insecure && o.Help && !o.Tls);
       }},
      {"DiagnosticsValues",
       {"--stop-after", "rcpt", "--timeout=1", "--connect-timeout", "0", "--sni", "mx.test",
        "--ca-file", caFile},
       [&caFile](const TCliOptions& o) {
         EXPECT_EQ(o.StopAfter, SL_Rcpt);
         EXPECT_EQ(o.Timeout, 1);
         // Zero is a valid --connect-timeout, while --timeout starts at 1; the ranges in the two
         // refusal messages below differ in the same way.
         EXPECT_EQ(o.ConnectTimeout, 0);
         EXPECT_EQ(o.Sni, "mx.test");
         EXPECT_EQ(o.CaFile, caFile);
       }},
      {"LargestTimeOut",
       {"--timeout", "2147483647"},
       [](const TCliOptions& o) { EXPECT_EQ(o.Timeout, 2147483647); }},
      {"SocksWithItsDefaultPortAndLogin",
       {"--socks", "proxy.test", "--socks-version", "5", "--socks-user", "u",
        "--socks-password-stdin", "--password-stdin"},
       [](const TCliOptions& o) {
         ASSERT_TRUE(o.Socks);
         EXPECT_EQ(o.Socks->Host, "proxy.test");
         // No port was typed, so this is the default filled in during the parse.
         EXPECT_EQ(o.Socks->Port, "1080");
         EXPECT_EQ(o.SocksUser, "u");
         // The SMTP password's line comes first, whatever the order of the options.
         EXPECT_EQ(o.SecretOptions(),
                   (std::vector<std::string_view>{"--password-stdin", "--socks-password-stdin"}));
       }},
      {"HttpProxyOverIPv6",
       {"--http-proxy", "[2001:db8::1]:3128", "--proxy-user", "p", "--proxy-password-stdin"},
       [](const TCliOptions& o) {
         ASSERT_TRUE(o.HttpProxy);
         // The brackets mark where the address ends, so its own colons are not mistaken for the
         // one before the port; they are dropped from the stored host.
         EXPECT_EQ(o.HttpProxy->Host, "2001:db8::1");
         EXPECT_EQ(o.HttpProxy->Port, "3128");
         EXPECT_EQ(o.SecretOptions(), (std::vector<std::string_view>{"--proxy-password-stdin"}));
       }},
      {"AdministratorsOptions",
       {"--monitoring", "--cert-warn-days", "20", "--cert-crit-days=7", "--warn-time", "0.5",
        "--crit-time", "3", "--cert", caFile, "--key", caFile, "--each", "a.txt", "b.txt", "--jobs",
        "4"},
       [&caFile](const TCliOptions& o) {
         // Needed by the limits that follow: the thresholds for days and times are refused when
         // --monitoring is absent.
         EXPECT_TRUE(o.Monitoring);
         EXPECT_EQ(o.Limits.CertWarnDays, 20);
         EXPECT_EQ(o.Limits.CertCritDays, 7);
         EXPECT_EQ(o.Limits.WarnSeconds, 0.5);
         EXPECT_EQ(o.Limits.CritSeconds, 3.0);
         EXPECT_EQ(o.ClientCert, caFile);
         EXPECT_EQ(o.ClientKey, caFile);
         // --each takes the words up to the next option.
         EXPECT_EQ(o.Each, (std::vector<std::string>{"a.txt", "b.txt"}));
         // --jobs also ends the --each list, so neither it nor its 4 is taken as another file.
         EXPECT_EQ(o.Jobs, 4);
       }},
      {"SecretLinesOfTheTokenAndTheKeyInTheirPlace",
       {"--proxy-password-stdin", "--http-proxy", "p:1", "--proxy-user", "u",
        "--key-password-stdin", "--cert", caFile, "--oauth2-token-stdin"},
       [](const TCliOptions& o) {
         // The options were typed with the proxy first, then the key, then the token, yet the list
         // comes back as token, key, proxy. The order is fixed because it decides which input line
         // belongs to which secret.
         EXPECT_EQ(o.SecretOptions(),
                   (std::vector<std::string_view>{"--oauth2-token-stdin", "--key-password-stdin",
                                                  "--proxy-password-stdin"}));
       }},
      {"EhloNameAndQuiet",
       {"--ehlo=mail.example.test", "--quiet"},
       [](const TCliOptions& o) {
         EXPECT_EQ(o.EhloName, "mail.example.test");
         EXPECT_TRUE(o.Quiet);
       }},
      {"SettingsPathTakenAsGiven",
       {"--settings", "relative/Setting.txt"},
       [](const TCliOptions& o) { EXPECT_EQ(o.SettingsPath, "relative/Setting.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCliOptions opts;
    // Comparing with "(accepted)" puts the parser's own message in the failure. ASSERT ends the
    // test here, since after a refusal opts would still be in its default state and the check
    // would say nothing useful.
    ASSERT_EQ(UsageMessage([&] { opts = ParseCliOptions(c.args); }), "(accepted)");
    c.check(opts);
  }
}

// Compares the whole message, so a change to the wording, a range or a suggestion in the parser
// needs the same change here. The arguments run from missing values and bad ranges to conflicts
// between options and misspelt names.
TEST(CliOptions, RefusalsNameTheOption) {
  struct Case {
    // A value with a NUL inside is built with an explicit length: std::string("a\0b", 3) keeps all
    // three characters, where the plain literal would stop at the NUL and pass just "a".
    std::vector<std::string> args;
    std::string message;
  };
  // Boundary values sit one step outside the range: 2147483648 is one more than the largest 32-bit
  // signed number, and 257 jobs is one over 256. "25d" and "2d" fail because days are not among
  // the units. The --max-time 60 case fails against the 120 s wait that applies when
  // --arrival-timeout is not given.
  const Case cases[] = {
      {{"--to"}, "--to needs a value"},
      {{"--json", "--subject"}, "--subject needs a value"},
      {{"--help=1"}, "--help takes no value"},
      {{"-x"}, "unknown option -x"},
      {{"--arrival", "imaps://mx.test/", "--max-time", "60"},
       "--max-time is shorter than the wait for the mail (120 s, --arrival-timeout): the run "
       "would end before the check"},
      {{"--timeout", "2147483648"},
       "--timeout: expected a time of 1 to 2147483647 ms (a bare number is milliseconds; or "
       "500ms, 5s, 2m, 1h), got \"2147483648\""},
      {{"--timeout", "25d"},
       "--timeout: expected a time of 1 to 2147483647 ms (a bare number is milliseconds; or "
       "500ms, 5s, 2m, 1h), got \"25d\""},
      {{"--timeout", "0.5ms"},
       "--timeout: expected a time of 1 to 2147483647 ms (a bare number is milliseconds; or "
       "500ms, 5s, 2m, 1h), got \"0.5ms\""},
      {{"--connect-timeout=-1"},
       "--connect-timeout: expected a time of 0 to 2147483647 ms (a bare number is milliseconds; "
       "or 500ms, 5s, 2m, 1h), got \"-1\""},
      {{"--sni="}, "--sni: the name is empty"},
      {{"--ca-file", ""}, "--ca-file: cannot read \"\""},
      {{"--stop-after", "quit"},
       "--stop-after: expected connect, tls, ehlo, auth or rcpt, got \"quit\""},
      {{"--from", std::string("a\0b", 3)}, "--from: the value holds a line break (CR or LF)"},
      {{"--socks-version", "5"}, "--socks-version needs --socks"},
      {{"--warn-time", "1"},
       "--cert-warn-days, --cert-crit-days, --warn-time and --crit-time need --monitoring"},
      {{"--monitoring", "--warn-time", "1."},
       "--warn-time: expected a time above 0 s, at most 86400 s (a bare number is seconds; or "
       "500ms, 5s, 2m, 1h), got \"1.\""},
      {{"--monitoring", "--crit-time", "2d"},
       "--crit-time: expected a time above 0 s, at most 86400 s (a bare number is seconds; or "
       "500ms, 5s, 2m, 1h), got \"2d\""},
      // Contradictions and values given twice.
      {{"--starttls", "--tls"},
       "--starttls and --tls cannot be used together: choose STARTTLS or TLS from the first byte"},
      {{"--host", "a", "--host=b"}, "--host given twice: it takes one value, give it once"},
      {{"--ehlo", "a", "--helo", "b"},
       "--ehlo (or --helo) given twice: it takes one value, give it once"},
      {{"--timeout", "1", "--timeout", "1"},
       "--timeout given twice: it takes one value, give it once"},
      {{"--server", "a", "--host", "b"},
       "--server and --host cannot be used together: --server names the host"},
      {{"--server", "a:1", "--port", "2"},
       "--port and --server cannot be used together: --server HOST:PORT names the port"},
      {{"--server", "a:"}, "--server: expected HOST:PORT or HOST, got \"a:\""},
      {{"--password-stdin", "--password-command", "pass"},
       "--password-command and --password-stdin cannot be used together: each gives the "
       "password"},
      {{"--password-command", "pass", "--oauth2-token-stdin"},
       "--oauth2-token-stdin and --password-command cannot be used together: a token login sends "
       "no password"},
      {{"--password-command="}, "--password-command: the value is empty"},
      {{"--attach", "/nonexistent/file"}, "--attach: cannot read \"/nonexistent/file\""},
      {{"--header", "Subject: hi"}, "--header: the mail sets Subject itself"},
      {{"--header", "message-id: <a@b>"}, "--header: the mail sets message-id itself"},
      {{"--header", "bcc: x@y"},
       "--header: the mail sets bcc itself (give the addresses with --to, --cc or --bcc)"},
      {{"--header", "X-Note no colon"},
       "--header: expected \"NAME: VALUE\" with a name of letters, digits and such (no space), "
       "got \"X-Note no colon\""},
      {{"--header", "X-A: b\r\nBcc: c"}, "--header: the value holds a line break (CR or LF)"},
      // An unknown option names the nearest known ones.
      {{"--hots", "x"}, "unknown option --hots (did you mean --host?)"},
      {{"-host", "x"}, "unknown option -host (did you mean --host?)"},
      {{"--pass"}, "unknown option --pass (did you mean --password-stdin or --password-command?)"},
      {{"--tos"}, "unknown option --tos (did you mean --tls or --to?)"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--monitoring", "--cert-warn-days", "7", "--cert-crit-days", "20"},
       "--cert-crit-days: more days than --cert-warn-days"},
      {{"--monitoring", "--cert-crit-days", "-1"},
       "--cert-crit-days: expected whole days (0 to 100000), got \"-1\""},
      {{"--each=a.txt"}, "--each takes the files after it, not after \"=\""},
      {{"--jobs", "257", "--each", "a"}, "--jobs: expected a number from 1 to 256, got \"257\""},
      // One word on the EHLO line, nothing after it.
      {{"--ehlo", "a b"}, "--ehlo: the name is empty or holds a space, CR, LF or NUL"},
      {{"--ehlo", "a\rb"}, "--ehlo: the name is empty or holds a space, CR, LF or NUL"},
      {{"--ehlo", "a\nb"}, "--ehlo: the name is empty or holds a space, CR, LF or NUL"},
      {{"--ehlo", std::string("a\0b", 3)},
       "--ehlo: the name is empty or holds a space, CR, LF or NUL"},
      {{"--ehlo="}, "--ehlo: the name is empty or holds a space, CR, LF or NUL"},
      {{"--quiet=yes"}, "--quiet takes no value"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the expected message labels a failure.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(UsageMessage([&] { ParseCliOptions(c.args); }), c.message);
  }
}

// Times as typed: a bare number in the row's unit, with a fraction or a unit of its own; the
// milliseconds they name (to the nearest), or a usage error for another form. --max-time counts
// bare seconds, --timeout bare milliseconds.
TEST(CliOptions, TimesWithUnits) {
  const struct {
    const char* option;
    std::string text;
    // No value means that the text must be refused.
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"--max-time", "10", 10000},
      {"--max-time", "2.5", 2500},
      {"--max-time", ".5", 500},
      {"--max-time", "500ms", 500},
      {"--max-time", "5s", 5000},
      {"--max-time", "1.5m", 90000},
      {"--max-time", "1h", 3600000},
      {"--max-time", "0.0004", std::nullopt},
      {"--max-time", "0.0006", 1},
      {"--timeout", "1500", 1500},
      {"--timeout", "2s", 2000},
      {"--max-time", "", std::nullopt},
      {"--max-time", "s", std::nullopt},
      {"--max-time", "5.", std::nullopt},
      {"--max-time", "-1", std::nullopt},
      {"--max-time", "+5", std::nullopt},
      {"--max-time", " 5", std::nullopt},
      {"--max-time", "1e3", std::nullopt},
      {"--max-time", "5S", std::nullopt},
      {"--max-time", "5 s", std::nullopt},
      {"--max-time", "5sec", std::nullopt},
      {"--max-time", "1.2.3", std::nullopt},
      {"--max-time", "1234567890", std::nullopt},
      {"--max-time", "0", std::nullopt},
      {"--max-time", "86401", std::nullopt},
  };
  // The edges worth knowing: 0.0004 s is 0.4 ms, which rounds to 0 and is refused, while 0.0006 s
  // is 0.6 ms and rounds up to 1. 86401 is one second over the day that --max-time allows. Signs,
  // spaces, exponents, capital units and a trailing dot are refused, not trimmed or guessed at.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.text);
    const std::vector<std::string> args = {c.option, c.text};
    if (c.ms) {
      // Parsed without UsageMessage: an unexpected refusal leaves the test as an exception, which
      // gtest reports as a failure, and the remaining cases do not run.
      const TCliOptions o = ParseCliOptions(args);
      const std::optional<std::int32_t> got =
          std::string(c.option) == "--timeout" ? o.Timeout : o.MaxTime;
      // Comparing the optional itself, not its content, makes a missing value an ordinary mismatch
      // instead of an invalid dereference.
      EXPECT_EQ(got, *c.ms);
    } else {
      // Just the option's name and colon are looked for, because the two options word their ranges
      // differently. One full --max-time message is checked after the loop.
      EXPECT_NE(UsageMessage([&] { ParseCliOptions(args); }).find(std::string(c.option) + ": "),
                std::string::npos);
    }
  }
  // The "=" form accepts a unit too: 2 * 60 * 1000 = 120000.
  EXPECT_EQ(ParseCliOptions({"--max-time=2m"}).MaxTime, 120000);
  EXPECT_EQ(UsageMessage([&] {
              ParseCliOptions({"--max-time", "5x"});
            }),
            "--max-time: expected a time above 0 s, at most 86400 s (a bare number is seconds; or "
            "500ms, 5s, 2m, 1h), got \"5x\"");
}

TEST(CliOptions, EndpointForms) {
  struct Case {
    std::string text;
    // Without a default the port is mandatory and the message asks for HOST:PORT. With one, a bare
    // host is accepted and takes that port, and the message offers "HOST:PORT or HOST".
    std::optional<std::string_view> defaultPort;
    std::string host;
    std::string port;  // "" with `host` the expected message: refused
  };
  // Ports are normalised, so 00025 becomes "25". 65535 is the last one accepted: 65536 gets the
  // range message, but the six digits of 123456 are refused as a wrong form. An IPv6 address
  // without brackets is refused even when a default port exists, since its last group could be
  // read as a port.
  const Case cases[] = {
      {"proxy:1080", std::nullopt, "proxy", "1080"},
      {"proxy", "1080", "proxy", "1080"},
      {"[::1]", "1080", "::1", "1080"},
      {"[fe80::1%eth0]:9050", std::nullopt, "fe80::1%eth0", "9050"},
      {"10.0.0.1:00025", std::nullopt, "10.0.0.1", "25"},
      {"proxy:65535", std::nullopt, "proxy", "65535"},
      {"proxy", std::nullopt, "--p: expected HOST:PORT, got \"proxy\"", ""},
      {"[]:1", std::nullopt, "--p: expected HOST:PORT, got \"[]:1\"", ""},
      {"proxy:123456", "1", "--p: expected HOST:PORT or HOST, got \"proxy:123456\"", ""},
      {"proxy:65536", std::nullopt, "--p: the port must be 1 to 65535", ""},
      {"2001:db8::1", "1080", "--p: write an IPv6 address as [ADDRESS]:PORT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TEndpoint endpoint;
    const std::string message =
        UsageMessage([&] { endpoint = ParseEndpoint("--p", c.text, c.defaultPort); });
    // A refused case has no endpoint to look at: the exception came before the assignment. Its
    // host column holds the message instead.
    if (c.port.empty()) {
      EXPECT_EQ(message, c.host);
      continue;
    }
    EXPECT_EQ(message, "(accepted)");
    EXPECT_EQ(endpoint.Host, c.host);
    EXPECT_EQ(endpoint.Port, c.port);
  }
}

TEST(CliOptions, SecretLines) {
  // The order matters: the first input line belongs to the first option, the second line to the
  // second.
  const std::vector<std::string_view> two = {"--password-stdin", "--proxy-password-stdin"};
  const std::vector<std::string_view> proxyOnly = {"--proxy-password-stdin"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> options;
    // One secret per option, in the same order; empty when the input is refused.
    std::vector<std::string> secrets;
    std::string message;  // of a refusal
  };
  // A CR directly before the LF belongs to the line break and is dropped, but one inside a line is
  // refused. An empty proxy password is allowed, even with no input at all, whereas an empty SMTP
  // password or key pass phrase is not. The length 10 in the last case counts the NUL: "pw", LF,
  // "pro", NUL, "xy", LF.
  const Case cases[] = {
      {"TwoLines", "pw\nproxy pw\n", two, {"pw", "proxy pw"}, ""},
      {"CrLfAndNoFinalBreak", "pw\r\nproxy", two, {"pw", "proxy"}, ""},
      {"SpacesAndTabsKept", " pw\t\n", proxyOnly, {" pw\t"}, ""},
      {"AnEmptyProxyPasswordIsOne", "\n", proxyOnly, {""}, ""},
      {"NoInputForAnEmptyProxyPassword", "", proxyOnly, {""}, ""},
      {"EmptySmtpPassword",
       "\nproxy\n",
       two,
       {},
       "--password-stdin: the password line on standard input is empty"},
      {"LineMissing",
       "pw\n",
       two,
       {},
       "--proxy-password-stdin: standard input ended before its line"},
      {"LineTooMany",
       "pw\nproxy\nmore\n",
       two,
       {},
       "--proxy-password-stdin: standard input holds more lines than there are passwords to read"},
      {"LoneCrInside",
       "p\rw\nproxy\n",
       two,
       {},
       "--password-stdin: the password holds a line break or a zero byte"},
      {"TokenAndKeyPassPhrase",
       "ya29.tok-en_1/2+3=\nkey phrase\n",
       {"--oauth2-token-stdin", "--key-password-stdin"},
       {"ya29.tok-en_1/2+3=", "key phrase"},
       ""},
      {"TokenWithASpace",
       "two words\n",
       {"--oauth2-token-stdin"},
       {},
       "--oauth2-token-stdin: the token line is empty, longer than 16 KiB or holds a space or a "
       "character other than printable ASCII"},
      {"EmptyKeyPassPhrase",
       "\n",
       {"--key-password-stdin"},
       {},
       "--key-password-stdin: the pass phrase line on standard input is empty"},
      {"NulInside",
       std::string("pw\npro\0xy\n", 10),
       two,
       {},
       "--proxy-password-stdin: the password holds a line break or a zero byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> secrets;
    const std::string message =
        UsageMessage([&] { secrets = SplitSecretLines(c.text, c.options); });
    EXPECT_EQ(message, c.message.empty() ? "(accepted)" : c.message);
    EXPECT_EQ(secrets, c.secrets);
  }
}

TEST(CliOptions, SecretLinesFromADescriptor) {
  const std::vector<std::string_view> one = {"--password-stdin"};
  // The sizes count the line break. 10 is an ordinary line, and 64 * 1024 + 1 = 65537 bytes is one
  // more than the reader accepts.
  for (const std::size_t size : {std::size_t{10}, std::size_t{64 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text(size - 1, 'p');
    // Writes from a second thread because the long line may not fit in the pipe's buffer: a write
    // on this thread would then block before the reading starts.
    std::thread writer([&] {
      const std::string line = text + "\n";
      for (std::size_t at = 0; at < line.size();) {
        // A write to a pipe can take fewer bytes than offered, so the loop continues from where
        // the last one stopped. Closing the write end afterwards gives the reader its end of
        // input.
        const ssize_t n = ::write(fds[1], line.data() + at, line.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    std::vector<std::string> secrets;
    const std::string message = UsageMessage([&] { secrets = ReadSecretLines(fds[0], one); });
    // Join before closing the read end: writing to a pipe that has no reader raises SIGPIPE, which
    // by default ends the whole test process.
    writer.join();
    ::close(fds[0]);
    if (size > 64 * 1024) {
      EXPECT_EQ(message, "--password-stdin: the input is too long");
    } else {
      EXPECT_EQ(message, "(accepted)");
      // The secret is the text without its line break.
      EXPECT_EQ(secrets, std::vector<std::string>{text});
    }
  }
  // Nothing asked for: standard input is not touched.
  EXPECT_TRUE(ReadSecretLines(-1, {}).empty());
}

// The levels --stop-after offers are the session runner's probe levels, name for name.
TEST(CliOptions, StopLevelsOfferedAreTheRunnersLevels) {
  // Counts the choices that passed, for the comparison with the enum after the loop.
  std::size_t offered = 0;
  for (const TOptionChoice& choice : OptionRow(CO_StopAfter).Choices) {
    SCOPED_TRACE(choice.Value);
    TCliOptions opts;
    // Takes each word from the option's own row, so a choice that is listed but not understood by
    // the parser fails here.
    ASSERT_EQ(UsageMessage([&] {
                opts = ParseCliOptions(
                    {std::string(OptionName(CO_StopAfter)), std::string(choice.Value)});
              }),
              "(accepted)");
    ASSERT_TRUE(opts.StopAfter);
    // The round trip: the word typed, parsed to a level and named again by StopLevelName, must
    // come back unchanged. A choice mapped to the wrong level would give another word.
    EXPECT_EQ(StopLevelName(*opts.StopAfter), choice.Value);
    ++offered;
  }
  // Uses the value of SL_Full as the number of levels that can be stopped at, which holds while
  // the enum counts from zero and SL_Full comes right after the last of them. A level added before
  // it without a matching choice fails here, though the loop alone would not notice.
  EXPECT_EQ(offered, static_cast<std::size_t>(SL_Full));
}

}  // namespace
}  // namespace qvx
