#pragma once

// Things in a file's place that a whole-file read must refuse at once, with the reason the
// reader gives: a FIFO (which would block), a device (which would never end) and a file one byte
// over the reader's limit (sparse, so nothing of it is written).

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvx::test {

struct TOddFile {
  std::string Path;
  std::string Reason;  // the text after "Cannot open file \"<path>\". "
};

inline std::vector<TOddFile> OddFiles(const TTempDir& dir, std::uint64_t limit) {
  const std::string fifo = dir.File("fifo");
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) throw std::runtime_error("mkfifo");
  const std::string big = dir.Write("big.bin", "");
  std::filesystem::resize_file(big, limit + 1);
  return {
      {fifo, "Not a regular file (a pipe or FIFO)"},
      {"/dev/zero", "Not a regular file (a device)"},
      {big, "The file is too large (" + std::to_string(limit + 1) + " bytes; at most " +
                std::to_string(limit) + ")"},
  };
}

}  // namespace qvx::test
