#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec/stream.h"
#include "codec/stringlist.h"
#include "mime/messheader.h"
#include "mime/mimepart.h"

namespace qvx {

// A file that cannot be opened for reading; the message is
// "Cannot open file \"<path>\". <reason>" (the system's text, or see ReadWholeRegularFile in
// codec/file_read.h: not a regular file, too large, not enough memory), or
// "Cannot attach file \"<path>\". Not enough memory to encode it (N bytes)".
class EFOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest file AddFilePart takes: the whole message is held in memory, the attachment as
// its Base64 lines (a text type also as its bytes while it is recoded).
inline constexpr std::uint64_t kMaxAttachmentBytes = 256ull * 1024 * 1024;

// The largest file AddStreamedFilePart takes: nothing of it is held, so only the message's size,
// announced with SIZE as a 32-bit number, bounds it.
inline constexpr std::uint64_t kMaxStreamedAttachmentBytes = 1024ull * 1024 * 1024;

// Creates the header of a message; lets a class derived from TMessHeader take its place.
using THeaderFactory = std::function<std::unique_ptr<TMessHeader>()>;

// A whole mail: a header, a part tree under one root and the finished lines. The add
// operations create a part and encode it at once; ComposeMessage writes header and tree into
// Lines. A null parent means the root: it is reset and reused, so the first add of a message
// takes no parent and every later one does.
class TMimeMess {
 public:
  TMimeMess();
  explicit TMimeMess(const THeaderFactory& headerFactory);
  virtual ~TMimeMess();
  TMimeMess(const TMimeMess&) = delete;
  TMimeMess& operator=(const TMimeMess&) = delete;

  TMimePart& MessagePart() { return *messagePart_; }
  const TMimePart& MessagePart() const { return *messagePart_; }
  // The mail's lines without line ends; also the input of ParseMessage.
  TStringList& Lines() { return lines_; }
  const TStringList& Lines() const { return lines_; }
  TMessHeader& Header() { return *header_; }
  const TMessHeader& Header() const { return *header_; }

  // ResetPart on the root, empty Lines, ResetHeader.
  virtual void ResetMessage();
  // Writes the header lines, the root's Content-* lines and the folded, assembled tree into
  // Lines. Bodies and part headers are not redone: composing twice gives the same lines. The
  // assembled lines are moved, not copied, out of the parts' Lines (rebuilt on every compose),
  // so those are empty afterwards; each part keeps its PartBody.
  virtual void ComposeMessage();
  // ComposeMessage for a message composed once and then sent: the parts' bodies are moved
  // into Lines instead of copied, so a large attachment is held once. The parts are left
  // without bodies; composing again would give the message without them.
  void ComposeMessageOnce();
  // Reads Lines into the header and the part tree.
  virtual void ParseMessage();

  // A reset part to fill: a new child of `parent`, or the root when `parent` is null.
  TMimePart& AddBlankPart(TMimePart* parent);
  // "Multipart/<subtype>" with a new boundary, described "Multipart message".
  TMimePart& AddMultipart(std::string_view subtype, TMimePart* parent);
  // A text/plain quoted-printable inline part of `lines` (each followed by CR LF), in the
  // BestCharset of PreferredCharsets for its text.
  TMimePart& AddTextPart(const TStringList& lines, TMimePart* parent);
  // A Base64 attachment of the whole stream (a TMemoryStream is read from its start), typed
  // by TypeFromFileName(name).
  TMimePart& AddStreamPart(TStream& stream, std::string_view name, TMimePart* parent);
  // AddStreamPart of the file's bytes under the file name part of `path`. Throws EFOpenError
  // before any part is created when the file cannot be read, is no regular file (a FIFO never
  // blocks it) or is larger than kMaxAttachmentBytes; and when memory runs out while encoding.
  TMimePart& AddFilePart(const std::string& path, TMimePart* parent);
  // A Base64 attachment of the file at `path` that is read while the message's lines are read
  // (as they are sent), so memory does not grow with the file: typed by TypeFromFileName of its
  // name, a text type's bytes sent as they are (its charset taken as this system's). Its size is
  // fixed now; a file that then reads short, long or fails ends the walk over the lines
  // (TStringList::AddDeferredBlock). Throws EFOpenError as AddFilePart does, the limit being
  // kMaxStreamedAttachmentBytes.
  TMimePart& AddStreamedFilePart(const std::string& path, TMimePart* parent);

 private:
  void Compose(bool takeBodies);
  TMimePart& AddBytesPart(std::string bytes, std::string_view name, TMimePart* parent);
  // A blank Base64 attachment part for a file of `name`: typed, described and named.
  TMimePart& AddAttachmentPart(std::string_view name, TMimePart* parent);

  std::unique_ptr<TMimePart> messagePart_;
  TStringList lines_;
  std::unique_ptr<TMessHeader> header_;
};

}  // namespace qvx
