#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codec/stringlist.h"

namespace qvx {

// Reads the whole regular file at `path` into `data` (emptied first), at most `limit` bytes.
// The file is opened without blocking and examined before a byte is read, so a FIFO, a pipe, a
// device or a socket in its place is refused at once instead of blocking or reading for ever.
// Returns "" on success, else the reason, for the caller's "Cannot open file ..." text:
//   the system's text               the file cannot be opened or read ("Is a directory" too)
//   "Not a regular file (a pipe or FIFO)" / "(a device)" / "(a socket)"
//   "The file is too large (N bytes; at most M)"   also when it grows past M while read
//   "Not enough memory for the file (N bytes)"     the buffer could not be had
// `data` is empty after a failure.
// The reason above for a file of `mode` (st_mode) that is no regular file: "Is a directory",
// "Not a regular file (a pipe or FIFO)" and so on.
std::string NotRegularFileReason(unsigned mode);

std::string ReadWholeRegularFile(const std::string& path, std::uint64_t limit, std::string& data);

// The regular file at `path` opened for reading while the message goes out (a deferred block's
// bytes): checked as ReadWholeRegularFile checks it (no FIFO, device or socket; at most `limit`
// bytes), its size fixed now. Null with `error` set to the reason when it cannot be opened.
// A later read fails when the file then holds fewer or more bytes, or cannot be read; its
// Failure() names the file: "the file \"PATH\" ...".
std::shared_ptr<TBlockBytes> OpenFileBytes(const std::string& path, std::uint64_t limit,
                                           std::string& error);

}  // namespace qvx
