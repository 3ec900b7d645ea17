// The DATA writer on any message cut into any pieces. The first byte is the send limit less one;
// the second picks a send the sink fails (bits 0-2, 0 for none), a source that cannot make the
// whole message (bit 3) and one that goes on handing out pieces after it was told to stop
// (bit 4). The rest is the message, its pieces split at LF: a piece's first byte picks a single
// line, a block of lines of the width its second byte picks, or an encoded block (lines of three
// raw bytes, or Base64 body lines). Checked: the sends are never empty and hold whole lines,
// dots doubled, each with its CR LF, in order, then the final dot with the last send (none after
// a failed send or from a cut source); a send of more than one line is at most one byte over
// the limit, and each send but the last is too full for the next line; the counts add up.
#include "smtp/data_writer.h"

#include <algorithm>
#include <string>
#include <vector>

#include "codec/transfer.h"
#include "fuzz/fuzz_support.h"

namespace {

const qvx::TLineEncoder kRawLines{
    3,
    3,
    [](std::size_t pieceBytes) { return pieceBytes; },
    [](std::string_view bytes, std::string& out) {
      for (std::size_t at = 0; at < bytes.size(); at += 3)
        out.append(bytes.substr(at, 3)) += "\r\n";
    },
    [](char) { return true; },
};

qvx::TStringList Message(std::string_view input) {
  qvx::TStringList list;
  while (!input.empty()) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    std::string_view piece = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    const std::uint8_t kind = qvx::fuzz::TakeByte(piece);
    if (kind % 4 == 2) {
      const std::size_t width = qvx::fuzz::TakeByte(piece) % 8 + 1;
      std::string text;
      for (std::size_t at = 0; at < piece.size(); at += width)
        text.append(piece.substr(at, width)) += "\r\n";
      list.AddBlock(std::move(text), width);
    } else if (kind % 4 == 3) {
      list.AddEncodedBlock(std::string(piece), kind & 4 ? qvx::kBase64BodyLines : kRawLines);
    } else {
      list.Add(std::string(piece));
    }
  }
  return list;
}

struct TSent {
  std::string Bytes;
  std::int64_t Lines;
  std::int64_t MessageBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qvx::fuzz::Bytes(data, size);
  const std::size_t limit = qvx::fuzz::TakeByte(input) + std::size_t{1};
  const std::uint8_t options = qvx::fuzz::TakeByte(input);
  const std::size_t failAt = options & 7;
  const bool whole = (options & 8) == 0;
  const bool deaf = (options & 16) != 0;
  const qvx::TStringList list = Message(input);

  // The message as it must go out, and where each of its lines ends.
  std::string expected;
  std::vector<std::size_t> ends{0};
  list.ForEachLine([&](std::string_view line) {
    if (!line.empty() && line.front() == '.') expected += '.';
    expected.append(line) += "\r\n";
    ends.push_back(expected.size());
  });

  const qvx::TDataSource listSource = qvx::ListSource(list);
  const qvx::TDataSource source = [&](const qvx::TDataPut& put) {
    if (deaf) {
      list.ForEachRun([&put](const qvx::TDataPiece& piece) { put(piece); });
    } else {
      listSource(put);
    }
    return whole;
  };
  std::vector<TSent> sends;
  const qvx::TDataWritten written = qvx::WriteData(
      source,
      [&](const qvx::TDataSend& send) {
        sends.push_back({std::string(send.Bytes), send.Lines, send.MessageBytes});
        return sends.size() != failAt;
      },
      limit);

  const bool failed = failAt != 0 && sends.size() >= failAt;
  if (failed) QVX_FUZZ_CHECK(sends.size() == failAt);
  std::size_t at = 0;    // message bytes sent so far
  std::size_t line = 0;  // lines sent so far
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const TSent& send = sends[i];
    const bool last = i + 1 == sends.size();
    const auto messageBytes = static_cast<std::size_t>(send.MessageBytes);
    QVX_FUZZ_CHECK(!send.Bytes.empty());
    QVX_FUZZ_CHECK(send.Bytes.compare(0, messageBytes, expected, at, messageBytes) == 0);
    const std::string_view rest = std::string_view(send.Bytes).substr(messageBytes);
    QVX_FUZZ_CHECK(rest.empty() || (rest == ".\r\n" && last && whole));
    const std::size_t first = line;
    at += messageBytes;
    while (line + 1 < ends.size() && ends[line + 1] <= at) ++line;
    QVX_FUZZ_CHECK(ends[line] == at);
    QVX_FUZZ_CHECK(static_cast<std::int64_t>(line - first) == send.Lines);
    if (send.Lines > 1) QVX_FUZZ_CHECK(messageBytes <= limit + 1);
    // The final dot never goes alone after lines.
    if (!last) QVX_FUZZ_CHECK(line + 1 < ends.size());
    if (!last) QVX_FUZZ_CHECK(messageBytes + (ends[line + 1] - ends[line]) > limit);
    if (!failed || !last) {
      lines += send.Lines;
      bytes += send.MessageBytes;
    }
  }
  QVX_FUZZ_CHECK(written.Lines == lines);
  QVX_FUZZ_CHECK(written.Bytes == bytes);
  QVX_FUZZ_CHECK(written.Ended == (!failed && whole));
  if (!failed) {
    QVX_FUZZ_CHECK(at == expected.size());
    QVX_FUZZ_CHECK(whole == (!sends.empty() && sends.back().Bytes.ends_with(".\r\n") &&
                             sends.back().Bytes.size() ==
                                 static_cast<std::size_t>(sends.back().MessageBytes) + 3));
  }
  return 0;
}
