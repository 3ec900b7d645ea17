// The refusals of real servers in their usual configurations and what quenvarox-cli makes of
// them: one row per case, against the server that produces it (Postfix, Postfix with Dovecot
// SASL, Dovecot submission, Exim), each asserting the exit status, what the hints must and must
// not say, and for the logins the AUTH commands that went out. A row whose server cannot run
// here is skipped with the reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/dovecot_harness.h"
#include "tests/support/exim_harness.h"
#include "tests/support/postfix_harness.h"
#include "tests/support/tls_certs.h"

namespace qvx::test {
namespace {

constexpr const char* kUser = "jana";
constexpr const char* kPassword = "secret";

// Unavailable and Start both switch on this, so a new kind needs a case in each: the first says
// whether its servers can run, the second starts them and sets the port.
enum TServerKind {
  SV_Postfix,            // Postfix alone, its smtpd listener (port 25's service)
  SV_PostfixSubmission,  // Postfix with Dovecot SASL, its submission listener
  SV_PostfixSasl,        // Postfix with Dovecot SASL, its smtpd listener (AUTH offered there too)
  SV_DovecotSubmission,  // Dovecot's submission service, relaying to Postfix
  SV_Exim,               // Exim, unpacked from its package
  SV_DovecotImaps,       // Dovecot's IMAP port with TLS from the first byte: silent to plain text
};

// The servers of one row, started for it.
struct TServers {
  // Declared before Postfix and so destroyed after it, as members go in reverse order: Postfix is
  // handed a pointer to this Dovecot in its options.
  std::unique_ptr<TDovecot> Dovecot;
  std::unique_ptr<TPostfix> Postfix;
  std::unique_ptr<TExim> Exim;
  // The listener the program under test connects to. Start sets it in every case, and with two
  // servers running it decides which of them is the one tested.
  std::uint16_t Port = 0;

  // Joins the logs of those servers that were started, each under its own heading. A row's logged
  // parts are searched in the joined text, so with Postfix and Dovecot both running a part may
  // come from either.
  std::string Log() const {
    std::string log;
    if (Postfix) log += "--- Postfix\n" + Postfix->Log();
    if (Dovecot) log += "--- Dovecot\n" + Dovecot->Log();
    if (Exim) log += "--- Exim\n" + Exim->Log();
    return log;
  }
};

// Rows fill this with designated initializers, which must follow the order of declaration, so
// moving a field means reordering the rows that name it. Fields left out keep their defaults, and
// an empty list of parts checks nothing.
struct TRealRow {
  const char* name;
  TServerKind server;
  TPostfix::TSettings postfix = {};       // main.cf settings over the harness's
  std::vector<std::string> dovecot = {};  // dovecot.conf lines over the harness's
  TExim::TSettings exim = {};             // Exim's main settings over the harness's
  std::vector<std::string> args = {};     // after host, port and sender
  std::string input = {};                 // standard input (a password)
  const char* to = "jana@quenvarox.test";
  // The one number without a default here; a row that left it out would expect 0.
  int exit;
  std::vector<std::string> says = {};     // parts of the hints
  std::vector<std::string> notSays = {};  // what no hint may say
  // 0 is a real expectation, that no AUTH went out at all, which is why "not counted" has to be
  // negative. With CRAM-MD5 and PLAIN both tried, the count is 2.
  int auths = -1;                         // AUTH commands that went out; -1: not counted
  // Searched in the whole of standard error, unlike says and notSays, which see only the hint
  // lines.
  std::vector<std::string> wire = {};     // parts of the transcript (what crossed the wire)
  std::vector<std::string> notWire = {};
  std::vector<std::string> logged = {};  // parts of the server's log
  // Such a row goes through RunWithoutTlsLibrary and is skipped unless the tests run as root.
  bool withoutTlsLibrary = false;        // the program runs where libssl cannot be loaded
};

// Names in a row's texts for what exists only once the test runs: the test CA, the client
// certificate of an authority the servers do not trust, and a file of the row's own.
constexpr const char* kCa = "@CA";
constexpr const char* kStrangerCert = "@STRANGER_CERT";
constexpr const char* kStrangerKey = "@STRANGER_KEY";
// Stands for the path of a regexp map that the test body writes into the row's scratch folder.
constexpr const char* kHeloFilter = "@HELO_FILTER";

// The password is not among the arguments: --password-stdin makes the program read it from
// standard input, so a row using this also sets input. kCa goes in as its marker and becomes a
// path only when the test resolves the arguments.
std::vector<std::string> StartTlsLogin(const std::string& user = kUser) {
  return {"--starttls", "--ca-file", kCa, "--user", user, "--password-stdin"};
}

// gtest finds this overload through the row's namespace and prints the name in its messages;
// without it the parameter would be shown as raw bytes.
void PrintTo(const TRealRow& row, std::ostream* os) {
  *os << row.name;
}

// An empty result means that the row can run; otherwise the text becomes the skip message. Postfix
// is asked up front for every kind, but its answer counts only in the cases that start it, so a
// missing Postfix does not skip the plain Exim row. Where two servers are needed, Postfix's reason
// is given before Dovecot's.
std::string Unavailable(TServerKind kind) {
  const std::string postfix = TPostfix::Unavailable();
  switch (kind) {
    case SV_Postfix:
      return postfix;
    case SV_PostfixSubmission:
    case SV_PostfixSasl:
      return !postfix.empty() ? postfix : TDovecot::Unavailable();
    case SV_DovecotSubmission:
      // Asked with the same option that Start turns on, so the answer is about the service this
      // row needs and not about Dovecot in general.
      return !postfix.empty() ? postfix : TDovecot::Unavailable({.Submission = true});
    case SV_Exim:
      return TExim::Unavailable();
    case SV_DovecotImaps:
      return TDovecot::Unavailable({.ImapTls = true});
  }
  // Reached only with a value outside the enum. Being non-empty, it skips the row instead of
  // letting Start fall through with Port still 0.
  return "unknown server";
}

// The local parts Postfix alone takes (and discards) for quenvarox.test.
const std::vector<std::string> kPostfixRecipients = {kUser, "a", "b", "c", "j\xC3\xB6rg"};

// Expects that Unavailable returned empty for this kind and that the row's markers are already
// resolved, since the settings go to the servers as they stand. Where Postfix works with Dovecot,
// Dovecot is created first because Postfix's options take a pointer to it.
void Start(const TRealRow& row, TServers& s) {
  switch (row.server) {
    case SV_Postfix:
      s.Postfix = std::make_unique<TPostfix>(
          TPostfix::Options{.Main = row.postfix, .DiscardedRecipients = kPostfixRecipients});
      s.Port = s.Postfix->SmtpPort();
      return;
    case SV_PostfixSubmission:
    case SV_PostfixSasl: {
      s.Dovecot = std::make_unique<TDovecot>(TDovecot::Options{.Settings = row.dovecot});
      s.Dovecot->AddUser(kUser, kPassword);
      TPostfix::TSettings main = row.postfix;
      // Both kinds start the same pair of servers. This one also turns AUTH on in main.cf, placed
      // ahead of the row's own settings. The insertion is made in a copy, as the row is const.
      if (row.server == SV_PostfixSasl)
        main.insert(main.begin(), {"smtpd_sasl_auth_enable", "yes"});
      s.Postfix =
          std::make_unique<TPostfix>(TPostfix::Options{.Dovecot = s.Dovecot.get(), .Main = main});
      // The submission listener for one kind, the smtpd listener for the other; the sender-login
      // row needs the latter.
      s.Port = row.server == SV_PostfixSasl ? s.Postfix->SmtpPort() : s.Postfix->SubmissionPort();
      return;
    }
    case SV_DovecotSubmission: {
      // The two servers refer to each other: Dovecot must know the port it relays to, and Postfix
      // needs the Dovecot object. Picking a free port first breaks the circle, as both are then
      // given the same number and can start one after the other.
      const std::uint16_t relay = FreeLoopbackPort();
      s.Dovecot = std::make_unique<TDovecot>(TDovecot::Options{
          .Submission = true, .SubmissionRelayPort = relay, .Settings = row.dovecot});
      s.Dovecot->AddUser(kUser, kPassword);
      s.Postfix = std::make_unique<TPostfix>(
          TPostfix::Options{.Dovecot = s.Dovecot.get(), .Main = row.postfix, .SmtpPort = relay});
      s.Port = s.Dovecot->SubmissionPort();
      return;
    }
    case SV_Exim:
      // Exim takes its users as an option at construction, so there is no AddUser step as with
      // Dovecot.
      s.Exim =
          std::make_unique<TExim>(TExim::Options{.Users = {{kUser, kPassword}}, .Main = row.exim});
      s.Port = s.Exim->Port();
      return;
    case SV_DovecotImaps:
      // No user and no Postfix are needed: the row speaks plain text to a port that waits for TLS,
      // so the dialogue never gets as far as a login.
      s.Dovecot = std::make_unique<TDovecot>(TDovecot::Options{.ImapTls = true});
      s.Port = s.Dovecot->ImapTlsPort();
      return;
  }
}

// Binary mode keeps the bytes as the child wrote them. A file that cannot be opened gives an empty
// string, not an error, which covers a child that ended before writing its output.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program run in a child whose private mount namespace has the TLS libraries' files
// replaced by an empty one, as on a machine without libssl3: the program starts without TLS.
TCliOutcome RunWithoutTlsLibrary(const std::vector<std::string>& args, const std::string& input) {
  // Built before the fork, so that parent and child use the same paths; getpid in the child would
  // give another number. The process id also keeps test programs running side by side apart.
  const std::string base =
      std::filesystem::temp_directory_path() / ("qvx-no-tls-" + std::to_string(::getpid()));
  // unshare changes the process that calls it, so the mounts get a child of their own. Done in the
  // test process, they would hide the TLS libraries from the rows that run later.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // 3 reports that the child could not set up its mounts. It is the starting value, so a failing
    // unshare or mount call leaves it in place and the program is not run.
    int code = 3;
    // A new namespace starts as a copy whose mounts may still be shared with the original. Marking
    // everything below "/" private stops the bind mounts further down from spreading back to the
    // rest of the machine.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      code = 0;
      for (const char* name : {"libssl.so.3", "libcrypto.so.3"}) {
        std::error_code error;
        // Follows the symbolic links to the real file, because that is the one the bind mount must
        // cover. A name that does not resolve sets error and is passed over: there is no such file
        // in this folder to hide.
        const std::filesystem::path real = std::filesystem::canonical(
            std::filesystem::path("/usr/lib/x86_64-linux-gnu") / name, error);
        if (!error && ::mount("/dev/null", real.c_str(), nullptr, MS_BIND, nullptr) != 0) code = 3;
      }
      if (code == 0) {
        // The program is started from inside the child and so inherits its mounts. Its output goes
        // back to the parent through two files, since an exit status carries no more than a small
        // number.
        const TCliOutcome run = RunCliProgram(QVX_CLI_PATH, args, input);
        // Both streams are temporaries, closed and flushed at the end of their own statement. That
        // matters because _Exit below flushes nothing; a named stream still open there would lose
        // its text.
        std::ofstream(base + ".out", std::ios::binary) << run.Out;
        std::ofstream(base + ".err", std::ios::binary) << run.Err;
        // An exit status of 3 from the program travels as 100 and is turned back into 3 by the
        // parent, so a plain 3 can only mean that the mounts failed.
        code = run.Exit == 3 ? 100 : run.Exit;  // 3 is this child's own failure
      }
    }
    // Leaves without running exit handlers or static destructors. The fork copied those from the
    // test process, and they should run there, once.
    std::_Exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  TCliOutcome run;
  // A child ended by a signal gives -1, which no row expects, so the row fails on its exit status.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Nothing has to be tidied up before this throw: the output files are written only after the
  // mounts succeeded, and from then on a 3 is sent as 100.
  if (code == 3) throw std::runtime_error("no private mount namespace for the TLS libraries");
  run.Exit = code == 100 ? 3 : code;
  run.Out = ReadWhole(base + ".out");
  run.Err = ReadWhole(base + ".err");
  std::filesystem::remove(base + ".out");
  std::filesystem::remove(base + ".err");
  return run;
}

// Goes on one character after each match, so overlapping matches count too: "aa" is found twice in
// "aaa". For the AUTH commands counted here the matches cannot overlap.
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Holds no state of its own. Servers, scratch folder and arguments are locals of the test body, so
// each row begins with fresh ones.
class RealServerVerdicts : public ::testing::TestWithParam<TRealRow> {};

// Runs one row from start to end: skip if its servers cannot run, fill in the markers, start the
// servers, run the program once, then compare exit status, hints, transcript, AUTH count and
// server log. The checks are EXPECTs, so one run reports every mismatch of the row.
TEST_P(RealServerVerdicts, ExitStatusAndHintAreTrue) {
  const TRealRow& row = GetParam();
  if (const std::string why = Unavailable(row.server); !why.empty()) GTEST_SKIP() << why;
  // Creating a mount namespace and mounting in it take privileges, so without root the row is
  // skipped rather than failed by the exception from RunWithoutTlsLibrary.
  if (row.withoutTlsLibrary && ::geteuid() != 0)
    GTEST_SKIP() << "hiding the TLS library needs a private mount namespace (root)";
  // Declared ahead of servers and therefore destroyed after them, so that the folder object
  // outlives a Postfix that reads its command filter from there.
  TServerFolder scratch("qvx-row");
  const std::string heloFilter = scratch.File("helo-only");
  // Turns "EHLO vm" into "XEHLO vm", a command Postfix does not know, while HELO does not match
  // and passes unchanged. The file is written for every row but takes effect only where a row
  // names kHeloFilter in its settings.
  WriteConfigFile(heloFilter, "/^EHLO(.*)$/ XEHLO$1\n");
  // Replaces the first occurrence of each marker, wherever it stands in the text:
  // "regexp:@HELO_FILTER" keeps its "regexp:" and gets the path behind it. Text without a marker
  // comes back unchanged.
  auto resolved = [&](std::string text) {
    const std::pair<const char*, std::string> names[] = {
        {kCa, TestCerts().CaCert},
        {kStrangerCert, ClientCerts().StrangerCert},
        {kStrangerKey, ClientCerts().StrangerKey},
        {kHeloFilter, heloFilter}};
    for (const auto& [name, value] : names)
      if (const std::size_t at = text.find(name); at != std::string::npos)
        text.replace(at, std::string(name).size(), value);
    return text;
  };
  // The parameter is const, so the markers are resolved in a copy. Only the Postfix values and the
  // program's arguments are gone through; a marker in the dovecot or exim settings, or in the
  // expected texts, would stay as it is.
  TRealRow ready = row;
  for (auto& setting : ready.postfix) setting.second = resolved(setting.second);
  for (std::string& arg : ready.args) arg = resolved(arg);
  TServers servers;
  Start(ready, servers);
  // Common to all rows, and put together only now because the port is known once the servers are
  // up. --transcript is needed by the checks on wire, notWire and auths, which read the dialogue
  // from standard error.
  std::vector<std::string> args = {"--host",      "127.0.0.1",
                                   "--port",      std::to_string(servers.Port),
                                   "--from",      std::string(kUser) + "@quenvarox.test",
                                   "--to",        row.to,
                                   "--transcript"};
  args.insert(args.end(), ready.args.begin(), ready.args.end());
  const TCliOutcome run = row.withoutTlsLibrary ? RunWithoutTlsLibrary(args, row.input)
                                                : RunCliProgram(QVX_CLI_PATH, args, row.input);
  // The log as it stands right after the run, kept for failure messages only; the checks on logged
  // take a later one.
  const std::string context = run.Out + run.Err + servers.Log();
  EXPECT_EQ(run.Exit, row.exit) << context;
  // Hints are the stderr lines that start with "hint: "; the transcript is there too.
  std::string hints;
  std::istringstream lines(run.Err);
  // Keeps the hints apart from the transcript. A server's own reply may contain words that notSays
  // forbids, and searching all of standard error would then blame the program for them.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("hint: ", 0) == 0) hints += line + "\n";
  // With this variable set, even to an empty value, the hints of each row are printed, so their
  // wording can be read when the tests pass as well.
  if (std::getenv("QVX_SHOW_HINTS") != nullptr) std::printf("%s", hints.c_str());
  for (const std::string& part : row.says)
    EXPECT_NE(hints.find(part), std::string::npos) << part << "\n" << hints << context;
  for (const std::string& part : row.notSays)
    EXPECT_EQ(hints.find(part), std::string::npos) << part << "\n" << hints;
  for (const std::string& part : row.wire)
    EXPECT_NE(run.Err.find(part), std::string::npos) << part << "\n" << run.Err;
  for (const std::string& part : row.notWire)
    EXPECT_EQ(run.Err.find(part), std::string::npos) << part << "\n" << run.Err;
  // The pattern begins with the end of the bracketed prefix on a transcript line and so counts
  // commands the client sent, not a server's offer of AUTH in its EHLO reply.
  if (row.auths >= 0) {
    EXPECT_EQ(CountOf(run.Err, "] C: AUTH "), static_cast<std::size_t>(row.auths)) << run.Err;
  }
  if (servers.Postfix) servers.Postfix->WaitForEmptyQueue();
  const std::string log = servers.Log();
  for (const std::string& part : row.logged)
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
}

// Called while gtest collects the parameters, before any test body runs and whether or not the
// servers are installed, so it must only build data. Many rows pair says with notSays: the second
// names the advice that would be wrong for this refusal, such as trying again later when the
// answer is to log in.
std::vector<TRealRow> Rows() {
  // 3000 bytes of body exceed the limit of 2000 that two rows set, whatever the headers add.
  const std::string big(3000, 'x');
  // The address in UTF-8, with two bytes for its third letter... the SMTPUTF8 rows expect exactly
  // these bytes in RCPT TO, in the hint and in the log. Its local part is also in
  // kPostfixRecipients, without which Postfix would not take the mail.
  const std::string jorg = "j\xC3\xB6rg@quenvarox.test";
  return {
      {.name = "PostfixRelayOnlyForLoggedInUsers",
       .server = SV_Postfix,
       // The client is outside mynetworks, as a user's computer is.
       .postfix = {{"mynetworks", "192.0.2.1/32"}},
       .to = "someone@example.org",
       .exit = 10,
       .says = {"relays mail to other domains only for logged-in users", "Log in"},
       .notSays = {"greylisting", "trying again later"},
       .wire = {"S: 454 4.7.1 <someone@example.org>: Relay access denied"}},
      {.name = "PostfixMustIssueStartTlsFirst",
       .server = SV_Postfix,
       .postfix = {{"smtpd_tls_security_level", "encrypt"}},
       .exit = 9,
       .says = {"The server wants TLS first", "Add --starttls."},
       .notSays = {"wants a login", "Give a user name and password"},
       .wire = {"S: 530 5.7.0 Must issue a STARTTLS command first"}},
      {.name = "PostfixHeloRejectedAtRcpt",
       .server = SV_Postfix,
       .postfix = {{"smtpd_helo_restrictions", "reject_non_fqdn_helo_hostname"}},
       .args = {"--ehlo", "vm"},
       .exit = 10,
       .says = {"the name this computer gave in EHLO", "--ehlo NAME"},
       .notSays = {"recipient's address"},
       .wire = {"Helo command rejected: need fully-qualified hostname"}},
      {.name = "PostfixNoClientCertificatePresented",
       .server = SV_Postfix,
       .postfix = {{"smtpd_tls_security_level", "encrypt"},
                   {"smtpd_tls_ask_ccert", "yes"},
                   {"smtpd_tls_req_ccert", "yes"}},
       .args = {"--starttls", "--ca-file", kCa},
       .exit = 6,
       .says = {"takes only clients that show a certificate", "--cert and --key"},
       .notSays = {"trying again later", "never came"},
       .wire = {"Error: No client certificate presented"}},
      {.name = "PostfixClientCertificateNotTrusted",
       .server = SV_Postfix,
       .postfix = {{"smtpd_tls_security_level", "encrypt"},
                   {"smtpd_tls_ask_ccert", "yes"},
                   {"smtpd_tls_req_ccert", "yes"}},
       .args = {"--starttls", "--ca-file", kCa, "--cert", kStrangerCert, "--key", kStrangerKey},
       .exit = 6,
       .says = {"did not trust the client certificate", "--cert and --key"},
       .notSays = {"trying again later", "never came"},
       .wire = {"Error: Client certificate not trusted"}},
      {.name = "DovecotSubmissionLoginRequiredAfterARefusedLogin",
       .server = SV_DovecotSubmission,
       .args = StartTlsLogin(),
       .input = "wrong\n",
       .exit = 8,
       .says = {"the user name or password is wrong", "wants a login first", "no login succeeded"},
       .notSays = {"policy does not take mail", "Use the address that belongs"},
       .auths = 1,
       .wire = {"S: 530 "}},
      {.name = "DovecotSubmissionLoginRequiredWithoutCredentials",
       .server = SV_DovecotSubmission,
       .args = {"--starttls", "--ca-file", kCa},
       .exit = 9,
       .says = {"wants a login first", "Give a user name and password"},
       .notSays = {"Check the sender address", "policy does not take mail"},
       .wire = {"S: 530 "}},
      {.name = "PostfixSenderRejectedNotLoggedIn",
       .server = SV_PostfixSasl,
       .postfix = {{"smtpd_sender_login_maps", "inline:{ jana@quenvarox.test=jana }"},
                   {"smtpd_sender_restrictions", "reject_sender_login_mismatch"}},
       .exit = 10,
       .says = {"only from a logged-in user", "Log in"},
       .notSays = {"may not send as that sender"},
       .wire = {"Sender address rejected: not logged in"}},
      {.name = "PostfixTooManyRecipients",
       .server = SV_Postfix,
       .postfix = {{"smtpd_recipient_limit", "2"}},
       .to = "a@quenvarox.test;b@quenvarox.test;c@quenvarox.test",
       .exit = 10,
       .says = {"at most 2 recipients per message", "Send the rest in another message"},
       .notSays = {"trying again later"},
       .wire = {"S: 452 4.5.3 Error: too many recipients"}},
      {.name = "PostfixMessageOverTheSizeOffered",
       .server = SV_Postfix,
       .postfix = {{"message_size_limit", "2000"}},
       .args = {"--body", big},
       .exit = 9,
       .says = {"at most 2000 bytes, by its SIZE, and this message is "},
       .wire = {"S: 552 5.3.4 Message size exceeds fixed limit"}},
      // Dovecot offers CRAM-MD5 as the configuration does; the password is tried twice.
      {.name = "PostfixDovecotWrongPasswordTriedTwice",
       .server = SV_PostfixSubmission,
       .dovecot = {"auth_mechanisms = plain login cram-md5"},
       .args = StartTlsLogin(),
       .input = "wrong\n",
       .exit = 8,
       .says = {"the user name or password is wrong"},
       .notSays = {"trying again later may work"},
       .auths = 2,
       .wire = {"C: AUTH CRAM-MD5", "C: AUTH PLAIN ****"},
       .notWire = {"C: AUTH LOGIN"},
       .logged = {"SASL CRAM-MD5 authentication failed", "SASL PLAIN authentication failed"}},
      {.name = "PostfixDovecotUnknownUserTriedTwice",
       .server = SV_PostfixSubmission,
       .dovecot = {"auth_mechanisms = plain login cram-md5"},
       .args = StartTlsLogin("nobody"),
       .input = "wrong\n",
       .exit = 8,
       .says = {"the user name or password is wrong"},
       .notSays = {"trying again later may work"},
       .auths = 2,
       .notWire = {"C: AUTH LOGIN"}},
      {.name = "DovecotSubmissionWrongPasswordTriedOnce",
       .server = SV_DovecotSubmission,
       .args = StartTlsLogin(),
       .input = "wrong\n",
       .exit = 8,
       .says = {"the user name or password is wrong"},
       .auths = 1},
      {.name = "EximIncorrectAuthenticationData",
       .server = SV_Exim,
       .args = StartTlsLogin(),
       .input = "wrong\n",
       .exit = 8,
       .says = {"the user name or password is wrong"},
       .auths = 1,
       .wire = {"S: 535 "}},
      // Postfix's greeting pause: the client restrictions run before the greeting.
      {.name = "PostfixGreetingSlowerThanTheTimeout",
       .server = SV_Postfix,
       .postfix = {{"smtpd_delay_reject", "no"}, {"smtpd_client_restrictions", "sleep 1"}},
       .args = {"--timeout", "300"},
       .exit = 5,
       .says = {"within the time-out (300 ms)", "silent on this port",
                "waits for a TLS handshake first"},
       .notSays = {"seems to wait"}},
      {.name = "DovecotImapsPortIsSilentToPlainText",
       .server = SV_DovecotImaps,
       .args = {"--timeout", "500"},
       .exit = 5,
       .says = {"within the time-out (500 ms)", "waits for a TLS handshake first", "use --tls"}},
      {.name = "EximStartTlsWithoutTheTlsLibrary",
       .server = SV_Exim,
       .args = {"--starttls", "--ca-file", kCa},
       .exit = 4,
       .says = {"the TLS library (OpenSSL 3, libssl3) is not installed"},
       .notSays = {"The TLS handshake"},
       .wire = {"SSL/TLS support is not compiled!"},
       .withoutTlsLibrary = true},
      {.name = "PostfixSmtpUtf8ForALocalPartOutsideAscii",
       .server = SV_Postfix,
       .to = "j\xC3\xB6rg@quenvarox.test",
       .exit = 0,
       .wire = {" SMTPUTF8\n", "C: RCPT TO:<" + jorg + ">"},
       .logged = {"to=<" + jorg + ">"}},
      {.name = "PostfixWithoutSmtpUtf8",
       .server = SV_Postfix,
       .postfix = {{"smtputf8_enable", "no"}},
       .to = "j\xC3\xB6rg@quenvarox.test",
       .exit = 9,
       .says = {jorg + " needs SMTPUTF8", "does not offer", "no mail was sent"},
       .notSays = {"bare address"},
       .wire = {"C: QUIT"},
       .notWire = {"C: MAIL FROM"}},
      {.name = "EximSmtpUtf8ForALocalPartOutsideAscii",
       .server = SV_Exim,
       .to = "j\xC3\xB6rg@example.org",
       .exit = 0,
       .wire = {" SMTPUTF8\n", "C: RCPT TO:<j\xC3\xB6rg@example.org>"}},
      {.name = "PostfixDomainOutsideAsciiAsALabels",
       .server = SV_Postfix,
       .to = "to@b\xC3\xBC"
             "cher.example",
       .exit = 0,
       .wire = {"C: RCPT TO:<to@xn--bcher-kva.example>"},
       .notWire = {" SMTPUTF8\n"},
       .logged = {"to=<to@xn--bcher-kva.example>"}},
      {.name = "PostfixHeloOnlyWithStartTlsAndCredentials",
       .server = SV_Postfix,
       // Postfix answers EHLO as an unknown command (its command filter renames it): a server
       // that speaks HELO only.
       .postfix = {{"smtpd_command_filter", std::string("regexp:") + kHeloFilter}},
       .args = StartTlsLogin(),
       .input = std::string(kPassword) + "\n",
       .exit = 7,
       .says = {"took only HELO", "no login was tried", "in clear"},
       .notSays = {"the password was not sent"},
       .auths = 0,
       .wire = {"C: HELO ", "C: DATA"},
       .logged = {"to=<jana@quenvarox.test>"}},
      {.name = "EximRelayNotPermitted",
       .server = SV_Exim,
       .exim = {{"hostlist relay_from_hosts", ""}},
       .to = "someone@example.org",
       .exit = 10,
       .says = {"relaying denied", "Log in"},
       .wire = {"relay not permitted"}},
      {.name = "EximTooManyRecipients",
       .server = SV_Exim,
       .exim = {{"recipients_max", "2"}},
       .to = "jana@quenvarox.test;jana@quenvarox.test;jana@quenvarox.test",
       .exit = 10,
       .says = {"at most 2 recipients per message"},
       .notSays = {"trying again later"}},
      {.name = "EximMessageOverTheSizeOffered",
       .server = SV_Exim,
       .exim = {{"message_size_limit", "2000"}},
       .args = {"--body", big},
       .exit = 9,
       .says = {"at most 2000 bytes, by its SIZE, and this message is "}},
  };
}

// The row's name becomes the last part of the test's name, as in
// Table/RealServerVerdicts.ExitStatusAndHintAreTrue/EximRelayNotPermitted, and can be used to
// filter for one row. gtest therefore needs names that are unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, RealServerVerdicts, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvx::test
