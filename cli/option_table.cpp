/*
 * Keeps the command line's options as constant data: what each is called, which field its value
 * lands in, its range, its conflicts and its help text. A row points at its field by a member
 * pointer, so code that walks the table can store a value without a branch per option. Texts name
 * other options as {N}, an index into the row's own Mentions, which ExpandMentions fills in
 * through OptionName. The rows and sections stand in enumerator order because the accessors at the
 * end index the arrays directly. TableIsSound holds both arrays to these rules while compiling, so
 * a table that breaks one does not build.
 */
#include "cli/option_table.h"

#include <climits>

#include "cli/option_checks.h"

namespace qvx {

namespace {

// --- the rows --------------------------------------------------------------------------------

constexpr TOptionChoice kSocksVersions[] = {{"4", ""}, {"4a", ""}, {"5", ""}};

// In stop-level order (ParseProbeLevel takes the same names).
constexpr TOptionChoice kStopLevels[] = {
    {"connect", "open the TCP connection, send nothing"},
    {"tls", "up to the TLS handshake (needs {0} or {1})"},
    {"ehlo", "up to EHLO (no login), then QUIT"},
    {"auth",
     "up to a successful login (needs {2}, a\n"
     "password or a token), then QUIT"},
    {"rcpt", "MAIL FROM and RCPT TO, then RSET and QUIT"},
};

using K = TArgKind;
using O = TCliOptions;
using F = TSettingsValues;
using L = TMonitoringLimits;

// A new option takes the same position here as its enumerator has in TCliOption. A row has one
// Excludes, so three options that rule each other out form a ring: --password-stdin names
// --oauth2-token-stdin, that one names --password-command, and that one names --password-stdin,
// which covers all three pairs. Numbers in a text count within the row's own Mentions: in --port's
// help {1} is CO_Tls and reads "--tls", while in --cc's help {0} is CO_To and reads "--to".
// Reordering a Mentions list therefore changes the texts beside it.
constexpr TOptionRow kRows[] = {
    {.Id = CO_Settings,
     .Name = "--settings",
     .Kind = K::Path,
     .Section = SC_Main,
     .Metavar = "FILE",
     .Target = &O::SettingsPath,
     .FileType = TFileType::Settings,
     .Help = "take the twelve fields from FILE and attach it to the mail\n"
             "(default, when it exists: Setting.txt beside this program, or in\n"
             "$XDG_CONFIG_HOME/quenvarox/ for an installed one)"},
    {.Id = CO_Host,
     .Name = "--host",
     .Kind = K::Field,
     .Section = SC_Main,
     .Metavar = "HOST",
     .Target = &F::Host,
     .Check = CheckHost,
     .Help = "SMTP server (an IPv6 address also as [ADDRESS])"},
    {.Id = CO_Port,
     .Name = "--port",
     .Kind = K::Field,
     .Section = SC_Main,
     .Metavar = "PORT",
     .Target = &F::Port,
     .Check = CheckPort,
     .Excludes = CO_Server,
     .ExcludeReason = "{0} HOST:PORT names the port",
     .Help = "SMTP port: 1 to 65535 or a service name such as submission\n"
             "(default: 465 with {1}, 587 with {2}, else 25)",
     .Mentions = {CO_Server, CO_Tls, CO_StartTls}},
    {.Id = CO_User,
     .Name = "--user",
     .Kind = K::Field,
     .Section = SC_Main,
     .Metavar = "NAME",
     .Target = &F::UserName,
     .Help = "user name for AUTH"},
    {.Id = CO_Password,
     .Name = "--password-stdin",
     .Kind = K::Secret,
     .Section = SC_Main,
     .Secret = CS_Password,
     .Check = CheckPasswordLine,
     .Excludes = CO_Token,
     .ExcludeReason = "a token login sends no password",
     .Help = "read the password from standard input (one line; on a terminal\n"
             "it is asked for, not shown)"},
    {.Id = CO_Token,
     .Name = "--oauth2-token-stdin",
     .Kind = K::Secret,
     .Section = SC_Main,
     .Secret = CS_Token,
     .Check = CheckTokenLine,
     .Excludes = CO_PasswordCommand,
     .ExcludeReason = "a token login sends no password",
     .Help = "read an OAuth 2.0 bearer token from standard input (one line) and log\n"
             "in with it: OAUTHBEARER when offered, else XOAUTH2, never a password\n"
             "mechanism; {0} names the account.",
     .Example = "get-token | quenvarox-cli {0} me@example.com {1}",
     .Mentions = {CO_User, CO_Token}},
    {.Id = CO_StartTls,
     .Name = "--starttls",
     .Kind = K::Flag,
     .Section = SC_Main,
     .Target = &O::StartTls,
     .Excludes = CO_Tls,
     .ExcludeReason = "choose STARTTLS or TLS from the first byte",
     .Help = "use STARTTLS when the server offers it (\"AutoTSL\")"},
    {.Id = CO_Tls,
     .Name = "--tls",
     .Kind = K::Flag,
     .Section = SC_Main,
     .Target = &O::Tls,
     .Help = "TLS from the first byte (\"FullSSL\")"},
    {.Id = CO_From,
     .Name = "--from",
     .Kind = K::Field,
     .Section = SC_Main,
     .Metavar = "ADDRESS",
     .Target = &F::From,
     .Help = "sender"},
    {.Id = CO_To,
     .Name = "--to",
     .Kind = K::Field,
     .Section = SC_Main,
     .Repeats = true,
     .Metavar = "LIST",
     .Target = &F::To,
     .Check = CheckAddressList,
     .Help = "recipients, separated by \",\" or \";\" (repeatable)"},
    {.Id = CO_Cc,
     .Name = "--cc",
     .Kind = K::Field,
     .Section = SC_Main,
     .Repeats = true,
     .Metavar = "LIST",
     .Target = &F::CC,
     .Check = CheckAddressList,
     .Help = "copy recipients (as for {0})",
     .Mentions = {CO_To}},
    {.Id = CO_Bcc,
     .Name = "--bcc",
     .Kind = K::Field,
     .Section = SC_Main,
     .Repeats = true,
     .Metavar = "LIST",
     .Target = &F::BC,
     .Check = CheckAddressList,
     .Help = "blind copy recipients (as for {0})",
     .Mentions = {CO_To}},
    {.Id = CO_Subject,
     .Name = "--subject",
     .Kind = K::Field,
     .Section = SC_Main,
     .Metavar = "TEXT",
     .Target = &F::Subject,
     .Help = "subject"},
    {.Id = CO_Body,
     .Name = "--body",
     .Kind = K::Field,
     .Section = SC_Main,
     .Metavar = "TEXT",
     .Target = &F::Body,
     .Help = "body line"},
    // One word on the EHLO line: a space would smuggle in a parameter, a line break a command.
    {.Id = CO_Ehlo,
     .Name = "--ehlo",
     .Kind = K::Word,
     .Section = SC_Main,
     .Alias = "--helo",
     .Metavar = "NAME",
     .Target = &O::EhloName,
     .Help = "the name sent in EHLO and HELO (default: this computer's host name)"},
    {.Id = CO_Quiet,
     .Name = "--quiet",
     .Kind = K::Flag,
     .Section = SC_Main,
     .Target = &O::Quiet,
     .Help = "no hints (and no progress line) on standard error: the pane lines\n"
             "alone"},
    {.Id = CO_Help,
     .Name = "--help",
     .Kind = K::Flag,
     .Section = SC_Main,
     .Alias = "-h",
     .Target = &O::Help,
     .Help = "show this text"},

    // --- the command line as other mail tools have it ------------------------------------
    {.Id = CO_Server,
     .Name = "--server",
     .Kind = K::Endpoint,
     .Section = SC_Main,
     .Metavar = "HOST[:PORT]",
     .Target = &O::Server,
     .PortOptional = true,
     .Excludes = CO_Host,
     .ExcludeReason = "{0} names the host",
     .Help = "{1} and {2} in one (IPv6 as [ADDRESS]:PORT); without a port, the\n"
             "default of the mode",
     .Mentions = {CO_Server, CO_Host, CO_Port}},
    {.Id = CO_PlainAuth,
     .Name = "--plain-auth",
     .Kind = K::Flag,
     .Section = SC_Main,
     .Target = &O::PlainAuth,
     .Help = "send the password or token over a connection without TLS too;\n"
             "else, without {0} or {1}, it is not sent and the run\n"
             "fails at AUTH (exit status 8)",
     .Mentions = {CO_StartTls, CO_Tls}},
    {.Id = CO_PasswordCommand,
     .Name = "--password-command",
     .Kind = K::Text,
     .Section = SC_Main,
     .Metavar = "CMD",
     .Target = &O::PasswordCommand,
     .Check = CheckNotEmpty,
     .Excludes = CO_Password,
     .ExcludeReason = "each gives the password",
     .Help = "run CMD with /bin/sh and take the first line of its output as the\n"
             "password (a password manager's command); it must end within 60 s\n"
             "with exit status 0; its standard error is shown"},
    {.Id = CO_Attach,
     .Name = "--attach",
     .Kind = K::File,
     .Section = SC_Main,
     .Repeats = true,
     .Metavar = "FILE",
     .Target = &O::Attach,
     .FileType = TFileType::Any,
     .Help = "attach FILE as well, after the settings file (repeatable); typed by\n"
             "its ending, read while the mail goes out (at most 1 GiB)"},
    {.Id = CO_Header,
     .Name = "--header",
     .Kind = K::Text,
     .Section = SC_Main,
     .Repeats = true,
     .Metavar = "'NAME: VALUE'",
     .Target = &O::Headers,
     .Check = CheckHeaderLine,
     .Help = "add a header field (repeatable); not one the mail sets itself\n"
             "(From, To, CC, Subject, Date, Message-ID, MIME-Version, ...)"},
    {.Id = CO_Version,
     .Name = "--version",
     .Kind = K::Flag,
     .Section = SC_Main,
     .Target = &O::Version,
     .Help = "show the version and the TLS library found, then exit"},

    {.Id = CO_Socks,
     .Name = "--socks",
     .Kind = K::Endpoint,
     .Section = SC_Proxy,
     .Metavar = "HOST:PORT",
     .Target = &O::Socks,
     .DefaultPort = "1080",
     .Excludes = CO_HttpProxy,
     .Help = "SOCKS proxy (port 1080 when left out; IPv6 as [ADDR]:PORT)"},
    {.Id = CO_SocksVersion,
     .Name = "--socks-version",
     .Kind = K::Choice,
     .Section = SC_Proxy,
     .Target = &O::SocksVersion,
     .Choices = kSocksVersions,
     .Needs = CO_Socks,
     .Help = "SOCKS version (default 5); with 4 this machine resolves the\n"
             "server's name to an IPv4 address (all SOCKS 4 carries), with\n"
             "4a and 5 the proxy does"},
    // The SOCKS 5 login carries each length in one byte.
    {.Id = CO_SocksUser,
     .Name = "--socks-user",
     .Kind = K::Text,
     .Section = SC_Proxy,
     .Metavar = "NAME",
     .Target = &O::SocksUser,
     .MaxBytes = 255,
     .Needs = CO_Socks,
     .Help = "SOCKS 5 user name (SOCKS 4: user id)"},
    {.Id = CO_SocksPassword,
     .Name = "--socks-password-stdin",
     .Kind = K::Secret,
     .Section = SC_Proxy,
     .Secret = CS_SocksPassword,
     .MaxBytes = 255,
     .Needs = CO_SocksUser,
     .Refuse = RefuseSocks4Password,
     .Help = "read the SOCKS 5 password from standard input"},
    {.Id = CO_HttpProxy,
     .Name = "--http-proxy",
     .Kind = K::Endpoint,
     .Section = SC_Proxy,
     .Metavar = "HOST:PORT",
     .Target = &O::HttpProxy,
     .Help = "HTTP proxy, reached with CONNECT (port required)"},
    {.Id = CO_ProxyUser,
     .Name = "--proxy-user",
     .Kind = K::Text,
     .Section = SC_Proxy,
     .Metavar = "NAME",
     .Target = &O::ProxyUser,
     .Needs = CO_HttpProxy,
     .Help = "user name for the HTTP proxy (Basic authorization)"},
    {.Id = CO_ProxyPassword,
     .Name = "--proxy-password-stdin",
     .Kind = K::Secret,
     .Section = SC_Proxy,
     .Secret = CS_ProxyPassword,
     .Needs = CO_ProxyUser,
     .Help = "read the HTTP proxy's password from standard input"},

    {.Id = CO_Transcript,
     .Name = "--transcript",
     .Kind = K::Flag,
     .Section = SC_Diagnostics,
     .Target = &O::Transcript,
     .Help = "write the session to standard error: every line sent (C:) and\n"
             "received (S:), connection and TLS events, with the time since\n"
             "the start; then the server's certificate and the hints.\n"
             "Passwords, AUTH responses and the message itself never show\n"
             "(****, or their size)"},
    {.Id = CO_Json,
     .Name = "--json",
     .Kind = K::Flag,
     .Section = SC_Diagnostics,
     .Target = &O::Json,
     .Help = "print one JSON document instead of the pane lines: stages\n"
             "(command, reply code, enhanced code, its text and the\n"
             "registry's, reply lines, duration), TLS summary, certificate,\n"
             "server summary, hints, transcript, verdict"},
    {.Id = CO_StopAfter,
     .Name = "--stop-after",
     .Kind = K::Choice,
     .Section = SC_Diagnostics,
     .Metavar = "LEVEL",
     .Target = &O::StopAfter,
     .Choices = kStopLevels,
     .Help = "probe without sending a mail; LEVEL is one of",
     .HelpAfterChoices = "after tls and ehlo, a summary of the server follows the pane\n"
                         "lines: its greeting, what EHLO offered before and after TLS\n"
                         "(SIZE, STARTTLS, AUTH), the TLS session and its certificate",
     .Mentions = {CO_Tls, CO_StartTls, CO_User}},
    {.Id = CO_ConnectTimeout,
     .Name = "--connect-timeout",
     .Kind = K::Number,
     .Section = SC_Diagnostics,
     .Metavar = "TIME",
     .Target = &O::ConnectTimeout,
     .Unit = TUnit::Milliseconds,
     .Min = 0,
     .Max = INT32_MAX,
     .Help = "limit for the TCP connect and each TLS handshake; through a\n"
             "proxy for reaching the server (connect and negotiation)"},
    {.Id = CO_Timeout,
     .Name = "--timeout",
     .Kind = K::Number,
     .Section = SC_Diagnostics,
     .Metavar = "TIME",
     .Target = &O::Timeout,
     .Unit = TUnit::Milliseconds,
     .Min = 1,
     .Max = INT32_MAX,
     .Help = "limit for each reply line (default 60s); through a proxy\n"
             "without {0} also for reaching the server",
     .Mentions = {CO_ConnectTimeout}},
    {.Id = CO_MaxTime,
     .Name = "--max-time",
     .Kind = K::Duration,
     .Section = SC_Diagnostics,
     .Metavar = "SECONDS",
     .Target = &O::MaxTime,
     .Unit = TUnit::Seconds,
     .Min = 0,
     .Max = 86'400,
     .Refuse = RefuseMaxTimeUnderArrival,
     .Help = "limit for the whole run, from start to report, proxy and TLS\n"
             "included (with {0}: 30 when not given, and the arrival\n"
             "wait on top); fractions and\n"
             "units allowed (2.5, 500ms, 2m). When it runs out, the stage\n"
             "under way fails as a time-out and nothing more is sent (a\n"
             "message under way goes without its final \".\")",
     .Mentions = {CO_Monitoring}},
    {.Id = CO_CaFile,
     .Name = "--ca-file",
     .Kind = K::File,
     .Section = SC_Diagnostics,
     .Metavar = "FILE",
     .Target = &O::CaFile,
     .FileType = TFileType::Pem,
     .Help = "trust the certificate authorities in FILE (PEM) instead of\n"
             "the system's"},
    {.Id = CO_Sni,
     .Name = "--sni",
     .Kind = K::Text,
     .Section = SC_Diagnostics,
     .Metavar = "NAME",
     .Target = &O::Sni,
     .Check = CheckNameNotEmpty,
     .Help = "server name sent in the TLS handshake and checked in the\n"
             "certificate (default: the host)"},
    {.Id = CO_Insecure,
     .Name = "--insecure",
     .Kind = K::Flag,
     .Section = SC_Diagnostics,
     .Target = &O::Insecure,
     .Help = "do not verify the server's certificate (said in every output)"},
    {.Id = CO_Cert,
     .Name = "--cert",
     .Kind = K::File,
     .Section = SC_Diagnostics,
     .Metavar = "FILE",
     .Target = &O::ClientCert,
     .FileType = TFileType::PemOrPkcs12,
     .Help = "show this client certificate when the server asks for one:\n"
             "PEM (with its key, or the key in {0}), or PKCS#12 (.p12,\n"
             ".pfx) holding both",
     .Mentions = {CO_Key}},
    {.Id = CO_Key,
     .Name = "--key",
     .Kind = K::File,
     .Section = SC_Diagnostics,
     .Metavar = "FILE",
     .Target = &O::ClientKey,
     .FileType = TFileType::Pem,
     .Needs = CO_Cert,
     .Refuse = RefuseKeyBesidePkcs12,
     .Help = "the client certificate's private key (PEM)"},
    {.Id = CO_KeyPassword,
     .Name = "--key-password-stdin",
     .Kind = K::Secret,
     .Section = SC_Diagnostics,
     .Secret = CS_KeyPassword,
     .Check = CheckPassPhraseLine,
     .Needs = CO_Cert,
     .Help = "read the pass phrase of an encrypted key, or the password of\n"
             "the PKCS#12 file, from standard input.",
     .Example = "printf '%s\\n' \"$PW\" | quenvarox-cli {0} relay.txt\n"
                "  {1} {2} relay.p12 {3}",
     .Mentions = {CO_Settings, CO_StartTls, CO_Cert, CO_KeyPassword}},

    {.Id = CO_Each,
     .Name = "--each",
     .Kind = K::Files,
     .Section = SC_Each,
     .Repeats = true,
     .Metavar = "FILE...",
     .Target = &O::Each,
     .FileType = TFileType::Settings,
     .Excludes = CO_Settings,
     .ExcludeReason = "{2} names the files",
     .Help = "check each settings file (the options given apply to all),\n"
             "each in a process of its own with its own connection; print\n"
             "one line per account (file, host:port, verdict, first failing\n"
             "stage, time), then the pane lines of the failed ones; with\n"
             "{0} an array of the documents. Exit status 0 when all\n"
             "passed, else that of the first failing account in the order\n"
             "given (with {1}: the worst state)",
     .Mentions = {CO_Json, CO_Monitoring, CO_Each}},
    {.Id = CO_Jobs,
     .Name = "--jobs",
     .Kind = K::Number,
     .Section = SC_Each,
     .Metavar = "N",
     .Target = &O::Jobs,
     .Unit = TUnit::Count,
     .Min = 1,
     .Max = 256,
     .Needs = CO_Each,
     .Help = "at most N checks at once (default: the number of cores, at\n"
             "most 8).",
     .Example = "quenvarox-cli {0} auth {1} team/*.txt {2} 4",
     .Mentions = {CO_StopAfter, CO_Each, CO_Jobs}},

    {.Id = CO_Monitoring,
     .Name = "--monitoring",
     .Kind = K::Flag,
     .Section = SC_Monitoring,
     .Target = &O::Monitoring,
     .Excludes = CO_Json,
     .ExcludeReason = "each is the whole output",
     .Help = "print one status line instead of the pane lines and exit 0 OK,\n"
             "1 WARNING, 2 CRITICAL (a stage failed), 3 UNKNOWN (no check\n"
             "could be made); performance data after \"|\": connect, tls,\n"
             "first_reply (connection to greeting), time (seconds) and\n"
             "cert_days (days the server's certificate has left)"},
    {.Id = CO_CertWarnDays,
     .Name = "--cert-warn-days",
     .Kind = K::Number,
     .Section = SC_Monitoring,
     .Metavar = "N",
     .Target = &L::CertWarnDays,
     .Unit = TUnit::Days,
     .Min = 0,
     .Max = 100000,
     .Needs = CO_Monitoring,
     .NeedsNamedTogether = true,
     .Help = "WARNING when the certificate expires within N days"},
    {.Id = CO_CertCritDays,
     .Name = "--cert-crit-days",
     .Kind = K::Number,
     .Section = SC_Monitoring,
     .Metavar = "N",
     .Target = &L::CertCritDays,
     .Unit = TUnit::Days,
     .Min = 0,
     .Max = 100000,
     .Needs = CO_Monitoring,
     .NeedsNamedTogether = true,
     .Refuse = RefuseCritDaysOverWarn,
     .Help = "CRITICAL when it expires within N days"},
    {.Id = CO_WarnTime,
     .Name = "--warn-time",
     .Kind = K::Number,
     .Section = SC_Monitoring,
     .Metavar = "TIME",
     .Target = &L::WarnSeconds,
     .Unit = TUnit::Seconds,
     .Min = 0,
     .Max = 86400,
     .Needs = CO_Monitoring,
     .NeedsNamedTogether = true,
     .Help = "WARNING when the run takes longer than TIME"},
    {.Id = CO_CritTime,
     .Name = "--crit-time",
     .Kind = K::Number,
     .Section = SC_Monitoring,
     .Metavar = "TIME",
     .Target = &L::CritSeconds,
     .Unit = TUnit::Seconds,
     .Min = 0,
     .Max = 86400,
     .Needs = CO_Monitoring,
     .NeedsNamedTogether = true,
     .Refuse = RefuseCritTimeUnderWarn,
     .Help = "CRITICAL when it takes longer than TIME"},

    {.Id = CO_Arrival,
     .Name = "--arrival",
     .Kind = K::Text,
     .Section = SC_Arrival,
     .Metavar = "URL",
     .Target = &O::Arrival,
     .Check = CheckMailboxUrl,
     .Excludes = CO_StopAfter,
     .ExcludeReason = "a probe sends no mail",
     .Help = "after the mail is accepted, find it in the recipient's mailbox:\n"
             "imap://[USER@]HOST[:PORT][/FOLDER] (STARTTLS; the password is\n"
             "never sent without it) or imaps://... (TLS from the first byte);\n"
             "an \"@\" in USER as %40, FOLDER INBOX when left out. It logs in\n"
             "with the SMTP credentials (or token) unless USER is another\n"
             "account; searches the folder and the junk folder by the mail's\n"
             "Message-ID, reads its header (left unread) and deletes it. Exit\n"
             "13 not found, 14 found in the junk folder, 15 no check possible"},
    {.Id = CO_ArrivalTimeout,
     .Name = "--arrival-timeout",
     .Kind = K::Number,
     .Section = SC_Arrival,
     .Metavar = "S",
     .Target = &O::ArrivalTimeout,
     .Unit = TUnit::Seconds,
     .Min = 0,
     .Max = 86400,
     .Refuse = RefuseWithoutMailbox,
     .Help = "how long after its acceptance the mail may take to show\n"
             "(seconds, default 120)"},
    {.Id = CO_ArrivalPassword,
     .Name = "--arrival-password-stdin",
     .Kind = K::Secret,
     .Section = SC_Arrival,
     .Secret = CS_ArrivalPassword,
     .Check = CheckPasswordLine,
     .Refuse = RefuseWithoutMailbox,
     .Help = "read the mailbox's password from standard input (the last line)"},
    {.Id = CO_Keep,
     .Name = "--keep",
     .Kind = K::Flag,
     .Section = SC_Arrival,
     .Target = &O::Keep,
     .Refuse = RefuseWithoutMailbox,
     .Help = "leave the mail (and the delivery report) in the mailbox"},
    {.Id = CO_Dsn,
     .Name = "--dsn",
     .Kind = K::Flag,
     .Section = SC_Arrival,
     .Target = &O::Dsn,
     .Excludes = CO_StopAfter,
     .ExcludeReason = "a probe sends no mail",
     .Help = "ask for delivery status notifications when the server offers\n"
             "DSN (RET=HDRS, an ENVID made of the Message-ID; each recipient\n"
             "NOTIFY=SUCCESS,FAILURE,DELAY)"},
    {.Id = CO_DsnArrival,
     .Name = "--dsn-arrival",
     .Kind = K::Text,
     .Section = SC_Arrival,
     .Metavar = "URL",
     .Target = &O::DsnArrival,
     .Check = CheckMailboxUrl,
     .Needs = CO_Dsn,
     .Help = "the sender's mailbox (same form as {0}), where the delivery\n"
             "report is looked for and read: each recipient relayed, delivered\n"
             "or failed, with its status and diagnostic code",
     .Mentions = {CO_Arrival}},
    {.Id = CO_Metrics,
     .Name = "--metrics",
     .Kind = K::Path,
     .Section = SC_Arrival,
     .Metavar = "FILE",
     .Target = &O::Metrics,
     .Help = "write the run's figures to FILE for a node exporter's text-file\n"
             "collector (OpenMetrics text, replaced whole); with {0} one file\n"
             "for every account",
     .Example = "quenvarox-cli {1} mx.txt {2} imaps://me%40example.com@imap.example\n"
                "  {3} /var/lib/node_exporter/quenvarox.prom",
     .Mentions = {CO_Each, CO_Settings, CO_Arrival, CO_Metrics}},
};

constexpr TOptionSection kSections[] = {
    {.Id = SC_Main, .Heading = "", .Intro = "", .Column = 20},
    {.Id = SC_Proxy,
     .Heading = "Reaching the server through a proxy (one of the two kinds):",
     .Intro = "",
     .Column = 28},
    {.Id = SC_Diagnostics,
     .Heading = "Diagnostics:",
     .Intro =
         "(by default, when a run fails, hints on standard error name the cause and the next\n"
         "step, one per line after \"hint: \"; standard output holds the pane lines only; while\n"
         "a message over 1 MiB goes out, a progress line when standard error is a terminal)",
     .Column = 28},
    {.Id = SC_Each, .Heading = "Many accounts in one run:", .Intro = "", .Column = 28},
    {.Id = SC_Monitoring,
     .Heading = "Monitoring (for a monitoring system's checks):",
     .Intro = "",
     .Column = 28,
     .Example = "quenvarox-cli {0} mx.txt {1} ehlo\n"
                "  {2} {3} {4} 20 {5} 7",
     .Mentions = {CO_Settings, CO_StopAfter, CO_StartTls, CO_Monitoring, CO_CertWarnDays,
                  CO_CertCritDays}},
    {.Id = SC_Arrival,
     .Heading = "Proof of arrival, delivery reports and metrics:",
     .Intro = "",
     .Column = 28},
};

// --- what the compiler checks ------------------------------------------------------------

// Every "{N}" of `text` names one of `count` mentions.
constexpr bool MentionsFit(std::string_view text, std::size_t count) {
  // The search resumes one byte after each brace found, so a text may hold several mentions. An
  // empty text has no brace and passes, which lets rows leave Example, ExcludeReason or
  // HelpAfterChoices unset. A brace meant literally is refused: in these texts "{" can only open a
  // mention.
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    // The length is tested first, so neither this line nor the next reads past the end: for the
    // text "{1" the brace is at 0 and 0 + 2 reaches the size 2, which refuses it. Exactly one
    // character may stand between the braces, so "{10}" is refused and a row can address ten
    // mentions at most, {0} to {9}.
    if (at + 2 >= text.size() || text[at + 2] != '}') return false;
    // The digit is turned into an index just as ExpandMentions does it. That function has no range
    // check of its own, so this line is what keeps its index inside the list for the table's
    // texts. With one mention, "{0}" gives 0 and fits, while "{1}" gives 1, which is not below the
    // count, and is refused.
    if (text[at + 1] < '0' || static_cast<std::size_t>(text[at + 1] - '0') >= count) return false;
  }
  // Only the upper bound is tested: a mention that no text uses passes, so removing a {N} from a
  // help text does not force a change to the list.
  return true;
}

// The kind of value a target takes, by the alternative it holds.
template <typename T>
constexpr bool Holds(const TOptionRow& row) {
  // The test sees the member's type and its struct, not which member it is. &O::Attach and
  // &O::Each are both pointers to a vector of strings in TCliOptions and so the same alternative;
  // a row aimed at the wrong field of the right type still compiles. The same value type in
  // TCliOptions and in TMonitoringLimits makes two different alternatives.
  return std::holds_alternative<T>(row.Target);
}

// Ties the Kind, which says how a value is read, to the type of the field it is stored in.
// Changing the type of a field in one of the target structs therefore means changing the case
// here, or the row's Kind, along with it.
constexpr bool TargetFitsKind(const TOptionRow& row) {
  // There is no default label on purpose of the rule below: a kind without a case drops out of the
  // switch and is refused, so a new TArgKind cannot be used in a row until its target type is
  // settled here.
  switch (row.Kind) {
    // A flag carries no value, so a plain bool is enough: false stands for not given.
    case K::Flag:
      return Holds<bool O::*>(row);
    // A secret has no target field. The row names a slot instead, and SecretRow finds the row
    // again by that slot, so the slot must be a real one, below kCliSecretCount.
    case K::Secret:
      return Holds<std::monostate>(row) && row.Secret < kCliSecretCount;
    // Fields of the settings are plain strings, not optionals, and that holds for the repeatable
    // --to, --cc and --bcc as well.
    case K::Field:
      return Holds<std::string F::*>(row);  // a repeated one adds to its field's list
    // Repeats decides the container: --attach and --header repeat and need a vector, while --cert
    // and --sni do not and need an optional. Switching Repeats on or off for such a row means
    // changing its field in TCliOptions too.
    case K::Text:
    case K::File:
      // A repeated one keeps every value, in order.
      if (row.Repeats) return Holds<std::vector<std::string> O::*>(row);
      // The optional keeps "not given" apart from "given as an empty text", which a plain string
      // could not tell.
      return Holds<std::optional<std::string> O::*>(row);
    // These two kinds hold a single value, so a row that also sets Repeats is refused instead of
    // leaving open which value counts.
    case K::Word:
    case K::Path:
      return Holds<std::optional<std::string> O::*>(row) && !row.Repeats;
    // A choice is stored either as its text, as --socks-version does with "4a", or as a
    // TStopLevel, as --stop-after does. An empty list is refused, since no value could ever match
    // it.
    case K::Choice:
      return !row.Choices.empty() && (Holds<std::optional<std::string> O::*>(row) ||
                                      Holds<std::optional<TStopLevel> O::*>(row));
    // The range must have room in it. A time in seconds has to lie above Min, so with Min equal to
    // Max no value at all would be accepted.
    case K::Number:
      if (row.Max <= row.Min) return false;
      // Seconds are kept as a double so that fractions survive: --warn-time 0.5 stays half a
      // second, where a whole number would lose it. The field may be in the monitoring limits
      // (--warn-time, --crit-time) or in the options (--arrival-timeout).
      if (row.Unit == TUnit::Seconds)
        return Holds<std::optional<double> L::*>(row) || Holds<std::optional<double> O::*>(row);
      // The remaining units are whole numbers, such as the milliseconds of --timeout, the count of
      // --jobs or the days of --cert-warn-days. Max should stay within 32 bits for them, as
      // INT32_MAX does for --timeout. A number row with no unit is refused, because the unit picks
      // both the range rule and the field's type.
      return row.Unit != TUnit::None &&
             (Holds<std::optional<std::int32_t> O::*>(row) || Holds<std::optional<int> L::*>(row));
    // Unlike a Number in seconds, a Duration is given its range in seconds but has a 32-bit whole
    // number as its field. The cap on Max leaves room for the value times 1000: INT32_MAX / 1000
    // is 2147483, and the 86400 seconds of --max-time make 86400000 milliseconds, which fits.
    case K::Duration:
      return Holds<std::optional<std::int32_t> O::*>(row) && row.Unit == TUnit::Seconds &&
             row.Max > row.Min && row.Max <= INT32_MAX / 1000;
    // Host and port travel together as one TEndpoint. Whether the port may be left out is not
    // looked at here; --server and --socks say so in their own rows with PortOptional and
    // DefaultPort.
    case K::Endpoint:
      return Holds<std::optional<TEndpoint> O::*>(row);
    // One use of such an option can name several files, so the row must be marked Repeats and its
    // field must be a list.
    case K::Files:
      return Holds<std::vector<std::string> O::*>(row) && row.Repeats;
  }
  // Reached by a kind that has no case above, and by nothing else, since each case returns.
  return false;
}

// Each rule returns false as soon as it is broken. The order matters in places: a row's name is
// known to start with "--" before it is compared with the aliases of other rows, so an empty alias
// can never equal a name.
constexpr bool TableIsSound() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const TOptionRow& row = kRows[i];
    // The position must equal the enumerator because OptionRow and OptionName index without
    // searching. Were two neighbouring rows swapped, --host's lookup would return --settings' row;
    // here both would fail the test. The two dashes are also what NearestOptionNames counts on
    // when it adds a dash to a name typed with one.
    if (row.Id != static_cast<TCliOption>(i) || !row.Name.starts_with("--")) return false;
    // The kind is checked against the target, and an empty help text is refused, so a row cannot
    // be added without describing it. The section must be one that kSections has an entry for.
    if (!TargetFitsKind(row) || row.Help.empty() || row.Section >= kCliSectionCount) return false;
    // kNoOption is the value for "none" and the largest one allowed, so it passes here. Code that
    // follows Needs or Excludes has to test for it before using the value as an index.
    if (row.Needs > kNoOption || row.Excludes > kNoOption) return false;
    // One dash is enough for an alias, so both "-h" and "--helo" pass. AliasAndName tells them
    // apart by the second dash and puts the short form first.
    if (!row.Alias.empty() && !row.Alias.starts_with("-")) return false;
    // Comparing with the earlier rows only still covers each pair once. A name must differ from
    // other names and from their aliases, as FindOptionRow returns the first match and would hide
    // the later row. Two empty aliases are equal, hence the guard on that comparison; likewise
    // rows that read no secret share the same Secret value, so slots are compared only when this
    // row's is a real one. --host and --port, with neither alias nor secret, thus do not clash.
    for (std::size_t j = 0; j < i; ++j)
      if (kRows[j].Name == row.Name || (!row.Alias.empty() && kRows[j].Alias == row.Alias) ||
          kRows[j].Name == row.Alias || kRows[j].Alias == row.Name ||
          (row.Secret < kCliSecretCount && kRows[j].Secret == row.Secret))
        return false;
    // One list serves all of a row's texts. For --oauth2-token-stdin the help uses {0} and the
    // example both {0} and {1}, so dropping the second mention would break the example alone.
    const std::size_t n = row.Mentions.Count;
    if (!MentionsFit(row.Help, n) || !MentionsFit(row.HelpAfterChoices, n) ||
        !MentionsFit(row.Example, n) || !MentionsFit(row.ExcludeReason, n))
      return false;
    // The help of a choice is numbered by the row that uses the list, not by the list itself. In
    // kStopLevels {0}, {1} and {2} become --tls, --starttls and --user through the Mentions of
    // --stop-after; another row sharing that list would need the same order.
    for (const TOptionChoice& choice : row.Choices)
      if (!MentionsFit(choice.Help, n)) return false;
  }
  // The sections follow the same two rules as the rows: the place in the array is the id, and the
  // example names only mentions the section has.
  for (std::size_t i = 0; i < std::size(kSections); ++i) {
    if (kSections[i].Id != static_cast<TCliSection>(i)) return false;
    if (!MentionsFit(kSections[i].Example, kSections[i].Mentions.Count)) return false;
  }
  // The loop over the rows showed that no slot is named twice; this one shows that none is left
  // out. Together they give exactly one row per slot, so a slot added to TCliSecret needs its row
  // before the program builds.
  for (int slot = 0; slot < kCliSecretCount; ++slot) {
    bool read = false;
    // The flag is carried along with "or", so one matching row anywhere in the table is enough.
    for (const TOptionRow& row : kRows) read = read || row.Secret == slot;
    if (!read) return false;
  }
  // The loops above look only at entries that exist, so an enumerator added at the end without a
  // row would pass them all. The sizes catch that; otherwise OptionRow would read past the array
  // for the new option.
  return std::size(kRows) == kCliOptionCount && std::size(kSections) == kCliSectionCount;
}
// Evaluated while compiling, so the checks cost nothing at run time. They answer with a bare
// false, and the message is the same whichever rule a row breaks.
static_assert(TableIsSound(),
              "the option table: a row out of place, of the wrong target or "
              "naming a mention it lacks");

}  // namespace

// The span refers to an array that lives as long as the program, so pointers and references taken
// from it, such as the one FindOptionRow returns, stay valid and need no owner.
std::span<const TOptionRow> CliOptionTable() {
  return kRows;
}

// Takes the row by position, with no range check: the option must be the id of a row, never
// kNoOption. For a name typed by the user FindOptionRow is the way in, which returns null when
// nothing matches.
const TOptionRow& OptionRow(TCliOption option) {
  return kRows[option];
}

// The view points into the table's own text and can be kept. It gives the name and not the alias,
// so a mention of CO_Ehlo reads "--ehlo" and never "--helo". The same precondition holds as for
// OptionRow.
std::string_view OptionName(TCliOption option) {
  return kRows[option].Name;
}

// The sections come in TCliSection order, so a row's Section can serve as an index into this span.
std::span<const TOptionSection> CliOptionSections() {
  return kSections;
}

}  // namespace qvx
