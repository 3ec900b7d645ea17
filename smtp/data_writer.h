#pragma once

// The message after DATA's 354 as it goes out, without a socket: dot-stuffed (RFC 5321 section
// 4.5.2), in large sends, the final "." with the last of them. TSMTPSend::TransmitData hands the
// sends to its socket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "codec/stringlist.h"

namespace qvx {

// One piece of a message (see TStringList::TRun): a single line (Width 0, Text without its line
// end) or a block (Text its lines, each followed by CR LF; every line Width bytes but the last,
// which may be shorter).
using TDataPiece = TStringList::TRun;

// Takes the next piece of the message. False once nothing more will go out (a send failed): the
// source may stop making pieces, and whatever it still hands over is passed over.
using TDataPut = std::function<bool(const TDataPiece& piece)>;

// A message: hands its pieces to `put`, in order. A piece's Text need stay valid only during its
// call, so a source may make its pieces while the message goes out, each into a buffer it reuses
// (an encoded block is made that way, and so could the content of a file read a part at a time).
// Answers false when it could not make the whole message: the final "." is then left out, so what
// went out is never taken for the whole message.
using TDataSource = std::function<bool(const TDataPut& put)>;

// The lines of `list` as it holds them (TStringList::ForEachRun): single lines, blocks, and
// encoded blocks made a run at a time (a deferred one read meanwhile; when it cannot be read
// the source answers false, list.ReadFailure() saying why). `list` must outlive the source.
TDataSource ListSource(const TStringList& list);

// One send: `Bytes` as they are to go out, carrying `Lines` lines of the message and
// `MessageBytes` bytes of it (doubled dots and line ends counted; the final "." and what goes
// after it are not, so Bytes is 3 + after.size() longer than MessageBytes on the last send of a
// whole message).
struct TDataSend {
  std::string_view Bytes;
  std::int64_t Lines = 0;
  std::int64_t MessageBytes = 0;
};

// Makes one send; false when it failed, and then the writer offers nothing more.
using TDataSink = std::function<bool(const TDataSend& send)>;

// What went out: the lines and message bytes of the sends the sink took (counted like
// TDataSend's). Ended: the final "." went out too. Unmade: the source could not make the whole
// message (so the "." was left out).
struct TDataWritten {
  std::int64_t Lines = 0;
  std::int64_t Bytes = 0;
  bool Ended = false;
  bool Unmade = false;
};

inline constexpr std::size_t kDataSendBytes = 64 * 1024;

// Writes the message `source` makes into `sink`: every line byte for byte, a leading "." doubled,
// followed by CR LF; then ".\r\n" and `after` (pipelined commands, RFC 2920) with the last send. A
// send is never empty and holds whole lines, as many as fit:
//  - the lines of a block go on while the send stays within `limit` bytes; whole lines of a
//    block go into the pending send in one copy, and when nothing is pending and the block holds
//    more than one send, the send comes straight from the block;
//  - a single line, or a block's line with a doubled dot, goes on while the send's bytes before
//    the line's CR LF stay under `limit` (so such a send may end one byte over it);
//  - a line too long for that goes alone, after what was pending, however long it is.
// After a send failed nothing more is sent, the final "." neither; nor is `after` when the
// message did not end.
TDataWritten WriteData(const TDataSource& source, const TDataSink& sink,
                       std::size_t limit = kDataSendBytes, std::string_view after = {});

}  // namespace qvx
