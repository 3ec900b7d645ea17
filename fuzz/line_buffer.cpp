// The receive buffer on any bytes cut into any packets. The leading bytes pick the terminator,
// the line-end conversion and the packet sizes. Checked: the shortcut for a whole CR LF line
// gives what the general search gives; without conversion every byte comes out exactly once;
// in line mode no text holds a CR or LF.
#include "net/line_buffer.h"

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

struct TRead {
  std::vector<std::string> texts;
  std::string left;
};

TRead ReadAll(std::string_view input, const std::string& terminator, bool convert,
              std::uint8_t sizes, bool shortcut) {
  const bool lineMode = convert && terminator == "\r\n";
  qvx::TLineBuffer buffer;
  TRead read;
  std::size_t at = 0;
  std::size_t size = sizes % 17 + 1;
  for (;;) {
    if (shortcut && lineMode) {
      const std::string before = buffer.Text();
      bool taken = false;
      std::string line = buffer.CutCrLfLineAtFront(0, taken);
      if (taken) {
        read.texts.push_back(std::move(line));
        continue;
      }
      QVX_FUZZ_CHECK(line.empty() && buffer.Text() == before);
    }
    std::size_t scanned = 0;
    qvx::TLineBuffer::TMatch match;
    for (bool first = true; !match.Found(); first = false) {
      if (first && !buffer.Empty()) {
        buffer.DropCarriedLineEnd(convert);
      } else if (at < input.size()) {
        const std::string_view packet = input.substr(at, size);
        at += packet.size();
        size = size * 5 % 61 + 1;
        QVX_FUZZ_CHECK(buffer.Append(packet, convert) <= packet.size());
      } else {
        read.left = buffer.Text();
        return read;
      }
      match = buffer.Find(terminator, lineMode, scanned);
    }
    read.texts.push_back(buffer.Cut(match));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qvx::fuzz::Bytes(data, size);
  const std::uint8_t mode = qvx::fuzz::TakeByte(input);
  const std::uint8_t sizes = qvx::fuzz::TakeByte(input);
  static const std::string kTerminators[] = {"\r\n", "\n", "\r\n.\r\n", "\r\n\r\n"};
  const std::string& terminator = kTerminators[mode % 4];
  const bool convert = (mode & 4) != 0;

  const TRead general = ReadAll(input, terminator, convert, sizes, false);
  const TRead quick = ReadAll(input, terminator, convert, sizes, true);
  QVX_FUZZ_CHECK(general.texts == quick.texts);
  QVX_FUZZ_CHECK(general.left == quick.left);

  if (!convert) {
    std::string joined;
    for (const std::string& text : general.texts) joined += text + terminator;
    QVX_FUZZ_CHECK(joined + general.left == input);
  } else if (terminator == "\r\n") {
    for (const std::string& text : general.texts) {
      QVX_FUZZ_CHECK(text.find_first_of("\r\n") == std::string::npos);
    }
  }
  return 0;
}
