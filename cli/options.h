#pragma once

// The command line of quenvarox-cli: its options, the proxy endpoints they name and the secrets
// read from standard input. Parsing runs before anything is loaded or sent, and every refusal
// is a TUsageError whose message names the option at fault. What each option is, takes and
// means is its row in cli/option_table.h; the parser and --help read the rows.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "diag/monitoring.h"
#include "diag/stage_table.h"

namespace qvx {

// Exit status of an accepted run and of a usage error; each failing stage has its own (the
// stage table).
inline constexpr int kCliAccepted = 0;
inline constexpr int kCliUsage = 2;

// The options, one per row of the option table and in its order (which is --help's).
enum TCliOption {
  CO_Settings,
  CO_Host,
  CO_Port,
  CO_User,
  CO_Password,
  CO_Token,
  CO_StartTls,
  CO_Tls,
  CO_From,
  CO_To,
  CO_Cc,
  CO_Bcc,
  CO_Subject,
  CO_Body,
  CO_Ehlo,
  CO_Quiet,
  CO_Help,
  CO_Server,
  CO_PlainAuth,
  CO_PasswordCommand,
  CO_Attach,
  CO_Header,
  CO_Version,
  CO_Socks,
  CO_SocksVersion,
  CO_SocksUser,
  CO_SocksPassword,
  CO_HttpProxy,
  CO_ProxyUser,
  CO_ProxyPassword,
  CO_Transcript,
  CO_Json,
  CO_StopAfter,
  CO_ConnectTimeout,
  CO_Timeout,
  CO_MaxTime,
  CO_CaFile,
  CO_Sni,
  CO_Insecure,
  CO_Cert,
  CO_Key,
  CO_KeyPassword,
  CO_Each,
  CO_Jobs,
  CO_Monitoring,
  CO_CertWarnDays,
  CO_CertCritDays,
  CO_WarnTime,
  CO_CritTime,
  CO_Arrival,
  CO_ArrivalTimeout,
  CO_ArrivalPassword,
  CO_Keep,
  CO_Dsn,
  CO_DsnArrival,
  CO_Metrics,
  kCliOptionCount
};

// The secrets an option reads from standard input, in the order of their lines: the SMTP
// password or the token (never both), the client key's pass phrase, the proxy's password
// (SOCKS or HTTP: one proxy at a time), then the mailbox's password of the arrival check.
enum TCliSecret {
  CS_Password,
  CS_Token,
  CS_KeyPassword,
  CS_SocksPassword,
  CS_ProxyPassword,
  CS_ArrivalPassword,
  kCliSecretCount
};

// The option's name as typed ("--timeout").
std::string_view OptionName(TCliOption option);

// The --help text, ending with the exit status of each first failing stage.
std::string CliUsageText();
// The exit statuses and what each means: this program's two, then one per stage that owns a
// code, in the order of the codes.
std::vector<std::pair<int, std::string>> CliExitStatuses();

struct TUsageError {
  std::string Message;
};

// A proxy endpoint as given by --socks / --http-proxy.
struct TEndpoint {
  std::string Host;
  std::string Port;
};

struct TCliOptions {
  std::optional<std::string> SettingsPath;
  std::optional<TEndpoint> Socks;
  std::optional<std::string> SocksVersion;
  std::optional<std::string> SocksUser;
  std::optional<TEndpoint> HttpProxy;
  std::optional<std::string> ProxyUser;
  bool StartTls = false;
  bool Tls = false;
  bool Help = false;
  bool Transcript = false;
  bool Json = false;
  bool Insecure = false;
  bool Quiet = false;                   // no hints, no progress line
  std::optional<std::string> EhloName;  // the name sent in EHLO/HELO (SystemName)
  std::optional<TStopLevel> StopAfter;
  std::optional<std::int32_t> ConnectTimeout;
  std::optional<std::int32_t> Timeout;
  std::optional<std::int32_t> MaxTime;  // ms: the whole run's limit (--max-time)
  std::optional<std::string> CaFile;
  std::optional<std::string> Sni;
  std::optional<std::string> ClientCert;  // PEM, or PKCS#12 (IsPkcs12Path)
  std::optional<std::string> ClientKey;
  bool Monitoring = false;
  TMonitoringLimits Limits;
  std::vector<std::string> Each;  // --each: the settings files, in the order given
  std::optional<int> Jobs;
  std::optional<TEndpoint> Server;  // --server: the host, and the port when given (else empty)
  bool PlainAuth = false;           // a password or token may go over a connection without TLS
  std::optional<std::string> PasswordCommand;
  std::vector<std::string> Attach;   // further files to attach, in the order given
  std::vector<std::string> Headers;  // further header lines ("Name: value")
  bool Version = false;
  // The checks after an accepted mail: the mailbox URLs (imap/mailbox_url.h, checked when read),
  // the wait in seconds, --keep, --dsn; and the metrics file.
  std::optional<std::string> Arrival;
  std::optional<std::string> DsnArrival;
  std::optional<double> ArrivalTimeout;
  bool Keep = false;
  bool Dsn = false;
  std::optional<std::string> Metrics;
  // Field overrides in the order given, one per field (a repeated recipient option adds its
  // addresses to its field's).
  std::vector<std::pair<std::string TSettingsValues::*, std::string>> Fields;
  // The options given, whatever their values.
  std::bitset<kCliOptionCount> Given;

  bool Has(TCliOption option) const { return Given.test(option); }
  // The secrets asked for, in the order their lines come.
  std::vector<TCliSecret> Secrets() const;
  // ... and the options that ask for them.
  std::vector<std::string_view> SecretOptions() const;
};

// The arguments after the program's name, as "--name value" or "--name=value". Throws
// TUsageError for an unknown option, a missing or unexpected value, a value with CR, LF or NUL,
// a value of the wrong form and options without the option they need or with one they exclude.
TCliOptions ParseCliOptions(const std::vector<std::string>& args);

// A PKCS#12 file by its name: ".p12" or ".pfx", in any case.
bool IsPkcs12Path(const std::string& path);

// "HOST:PORT", "[IPV6]:PORT", and without a port (when defaultPort is set) "HOST" or "[IPV6]".
// A bare IPv6 address is refused: its last group could not be told from a port.
TEndpoint ParseEndpoint(std::string_view option, std::string_view text,
                        std::optional<std::string_view> defaultPort);

// The secrets named by `options`, one line each and in that order, from `text`; the final LF
// (or CR LF) of a line is not part of its secret. The text must hold exactly these lines (the
// last one may lack its LF); an error names the option whose line is at fault. The lines left
// in `text` are the caller's to wipe.
std::vector<std::string> SplitSecretLines(const std::string& text,
                                          const std::vector<std::string_view>& options);

// SplitSecretLines over all of `fd` (standard input), at most 64 KiB; nothing is read when no
// option asks for a secret. What was read is wiped from memory before returning.
std::vector<std::string> ReadSecretLines(int fd, const std::vector<std::string_view>& options);

// The secrets of one run, a slot each (empty when not asked for), shared by every account it
// checks. Wiped when they go, and by Wipe() (an --each child before it ends).
class TCliSecrets {
 public:
  TCliSecrets() = default;
  TCliSecrets(const TCliSecrets&) = delete;
  TCliSecrets& operator=(const TCliSecrets&) = delete;
  ~TCliSecrets() { Wipe(); }

  const std::string& operator[](TCliSecret slot) const { return lines_[slot]; }
  std::string& operator[](TCliSecret slot) { return lines_[slot]; }
  void Wipe();

 private:
  std::array<std::string, kCliSecretCount> lines_;
};

// Reads the secrets `opts` asks for from `fd` (ReadSecretLines) into their slots, and refuses a
// secret over its option's limit.
void ReadCliSecrets(int fd, const TCliOptions& opts, TCliSecrets& secrets);

}  // namespace qvx
