#pragma once

// The manual pages and the bash completion of the installed programs, made from the option
// table and the stage table as --help is (the build writes them with quenvarox-cli-docs), so an
// option is described in its row alone.

#include <string>
#include <string_view>

namespace qvx::cli {

// quenvarox-cli(1) in man(7) form: every option of the table with its help, the settings file's
// twelve lines, the exit statuses, where files are kept, examples.
std::string CliManualPage(std::string_view version);
// quenvarox(1): the window program, its settings and where they are kept.
std::string WindowManualPage(std::string_view version);
// A bash completion script for quenvarox-cli: the option names (aliases too), file names after
// the options that take a file (and the words after --each), the values of the Choice rows
// (the levels of --stop-after).
std::string CliBashCompletion();

}  // namespace qvx::cli
