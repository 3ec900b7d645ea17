// quenvarox-cli-docs DIR: writes the manual pages and the bash completion, made from the option
// table, into DIR (quenvarox-cli.1, quenvarox.1, quenvarox-cli.bash). Run by the build.

#include <fstream>
#include <iostream>
#include <string>

#include "cli/manual.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quenvarox-cli-docs DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  const struct {
    const char* Name;
    std::string Text;
  } outputs[] = {
      {"quenvarox-cli.1", qvx::cli::CliManualPage(QVX_VERSION)},
      {"quenvarox.1", qvx::cli::WindowManualPage(QVX_VERSION)},
      {"quenvarox-cli.bash", qvx::cli::CliBashCompletion()},
  };
  for (const auto& output : outputs) {
    std::ofstream file(dir + "/" + output.Name, std::ios::binary | std::ios::trunc);
    file << output.Text;
    if (!file.flush()) {
      std::cerr << "quenvarox-cli-docs: cannot write " << dir << "/" << output.Name << "\n";
      return 1;
    }
  }
  return 0;
}
