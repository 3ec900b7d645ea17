#include "smtp/data_writer.h"

#include <algorithm>
#include <string>

namespace qvx {

namespace {

// The send being filled, and the sink it goes to until one send fails.
class TDataWriter {
 public:
  TDataWriter(const TDataSink& sink, std::size_t limit) : sink_(sink), limit_(limit) {
    pending_.reserve(limit + 2);
  }

  bool Put(const TDataPiece& piece) {
    if (failed_) return false;
    if (piece.Width == 0) {
      AddLine(piece.Text);
    } else {
      AddBlock(piece.Text, piece.Width);
    }
    return !failed_;
  }

  TDataWritten Finish(bool whole, std::string_view after) {
    const std::size_t messageBytes = pending_.size();
    const bool ending = whole && !failed_;
    if (ending) pending_.append(".\r\n").append(after);
    Flush(messageBytes);
    return {lines_, bytes_, ending && !failed_, !whole};
  }

 private:
  void Send(std::string_view bytes, std::int64_t lines, std::size_t messageBytes) {
    if (failed_ || bytes.empty()) return;
    failed_ = !sink_(TDataSend{bytes, lines, static_cast<std::int64_t>(messageBytes)});
    if (failed_) return;
    lines_ += lines;
    bytes_ += static_cast<std::int64_t>(messageBytes);
  }

  void Flush(std::size_t messageBytes) {
    Send(pending_, pendingLines_, messageBytes);
    pending_.clear();
    pendingLines_ = 0;
  }

  void AddLine(std::string_view line) {
    if (failed_) return;
    const bool stuffed = !line.empty() && line.front() == '.';
    if (pending_.size() + line.size() + (stuffed ? 1 : 0) >= limit_) Flush(pending_.size());
    if (stuffed) pending_ += '.';
    pending_ += line;
    pending_ += "\r\n";
    ++pendingLines_;
  }

  // A block's lines already carry their CR LF: as many whole lines as fit go on in one copy,
  // unless one of them needs its dot doubled.
  void AddBlock(std::string_view block, std::size_t width) {
    const std::size_t stride = width + 2;
    while (!block.empty() && !failed_) {
      const std::size_t room = pending_.size() < limit_ ? limit_ - pending_.size() : 0;
      std::size_t take = block.size() <= room ? block.size() : room / stride * stride;
      if (take == 0) {
        if (!pending_.empty()) {
          Flush(pending_.size());
          continue;
        }
        take = std::min(stride, block.size());  // a line longer than a send goes alone
      }
      const TDataPiece piece{block.substr(0, take), width};
      const auto pieceLines = static_cast<std::int64_t>((take + stride - 1) / stride);
      if (piece.LinesStartingWith('.') > 0) {
        piece.ForEachLine([this](std::string_view line) { AddLine(line); });
      } else if (pending_.empty() && take < block.size()) {
        Send(piece.Text, pieceLines, take);  // a whole send's worth, straight from the block
      } else {
        pending_ += piece.Text;
        pendingLines_ += pieceLines;
      }
      block.remove_prefix(take);
    }
  }

  const TDataSink& sink_;
  const std::size_t limit_;
  std::string pending_;
  std::int64_t pendingLines_ = 0;
  std::int64_t lines_ = 0;
  std::int64_t bytes_ = 0;
  bool failed_ = false;
};

}  // namespace

TDataSource ListSource(const TStringList& list) {
  return [&list](const TDataPut& put) {
    bool stopped = false;
    // Once nothing more goes out the walk stops: the rest is not made, nor a file read further.
    const bool whole = list.ForEachRun([&](const TDataPiece& run) {
      stopped = !put(run);
      return !stopped;
    });
    return whole || stopped;
  };
}

TDataWritten WriteData(const TDataSource& source, const TDataSink& sink, std::size_t limit,
                       std::string_view after) {
  TDataWriter writer(sink, limit);
  const bool whole = source([&writer](const TDataPiece& piece) { return writer.Put(piece); });
  return writer.Finish(whole, after);
}

}  // namespace qvx
