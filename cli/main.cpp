// quenvarox-cli: the window's test run without a window. Prints exactly the lines the report
// pane would show on standard output and the hints of a failed run on standard error (unless
// --quiet); one exit status per first failing stage, 2 for a usage error or a mail that could
// not be composed (see CliUsageText). Diagnostics on request: the masked transcript, one JSON
// document, probes that send no mail (with a server summary after ehlo and tls); for
// administrators a monitoring status line and many accounts in one run (--each). The command
// line is read by cli/options.h, an account checked by cli/account.h, many by cli/each.h.

#include <unistd.h>

#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "app/startup.h"
#include "cli/account.h"
#include "cli/each.h"
#include "cli/options.h"
#include "cli/secret_input.h"
#include "diag/monitoring.h"

namespace {

int Run(int argc, char** argv) {
  const qvx::TCliOptions opts =
      qvx::ParseCliOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (opts.Help) {
    std::cout << qvx::CliUsageText();
    return qvx::kCliAccepted;
  }
  if (opts.Version) {
    std::cout << qvx::cli::VersionText();
    return qvx::kCliAccepted;
  }
  qvx::TCliSecrets secrets;
  qvx::cli::ReadSecrets(STDIN_FILENO, opts, secrets);
  if (opts.Has(qvx::CO_Each)) return qvx::cli::RunEach(opts, secrets, std::cout, std::cerr);
  const qvx::cli::TAccountOutcome result =
      qvx::cli::RunAccount(opts, secrets, opts.SettingsPath.value_or(qvx::SettingsFilePath()),
                           opts.SettingsPath.has_value(), std::cout, std::cerr);
  if (opts.Monitoring) return result.Monitoring.State;
  return result.ExitCode;
}

// --monitoring asked for, seen before the options are parsed: a usage error must be told as a
// monitoring system reads it too.
bool MonitoringAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == qvx::OptionName(qvx::CO_Monitoring)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  qvx::StartUp();
  const bool monitoring = MonitoringAsked(argc, argv);
  auto fail = [&](const std::string& message, bool usage) {
    qvx::cli::Warn(std::cerr, message);
    if (monitoring) {
      std::cout << qvx::MonitoringUnknown(message).Line << '\n';
      return static_cast<int>(qvx::MS_Unknown);
    }
    if (usage) std::cerr << "Try 'quenvarox-cli " << qvx::OptionName(qvx::CO_Help) << "'.\n";
    return qvx::kCliUsage;
  };
  try {
    const int rc = Run(argc, argv);
    qvx::ShutDown();
    return rc;
  } catch (const qvx::TUsageError& e) {
    return fail(e.Message, true);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for this run", false);
  } catch (const std::exception& e) {
    return fail(e.what(), false);
  }
}
