#include "mime/mimemess.h"

#include <new>
#include <utility>

#include "codec/file_read.h"
#include "codec/strutil.h"
#include "codec/transfer.h"

namespace qvx {

namespace {

// The whole file in one buffer sized from fstat, so a large attachment is read without copies.
std::string ReadWholeFile(const std::string& path) {
  std::string data;
  const std::string failure = ReadWholeRegularFile(path, kMaxAttachmentBytes, data);
  if (!failure.empty()) throw EFOpenError("Cannot open file \"" + path + "\". " + failure);
  return data;
}

}  // namespace

TMimeMess::TMimeMess() : TMimeMess([] { return std::make_unique<TMessHeader>(); }) {}

TMimeMess::TMimeMess(const THeaderFactory& headerFactory)
    : messagePart_(std::make_unique<TMimePart>()), header_(headerFactory()) {
  if (!header_) header_ = std::make_unique<TMessHeader>();
}

TMimeMess::~TMimeMess() = default;

void TMimeMess::ResetMessage() {
  messagePart_->ResetPart();
  lines_.Clear();
  header_->ResetHeader();
}

TMimePart& TMimeMess::AddBlankPart(TMimePart* parent) {
  TMimePart& part = parent != nullptr ? parent->NewSubPart() : *messagePart_;
  part.ResetPart();
  return part;
}

TMimePart& TMimeMess::AddMultipart(std::string_view subtype, TMimePart* parent) {
  TMimePart& part = AddBlankPart(parent);
  part.SetPrimary("Multipart");
  part.Secondary = subtype;
  part.Description = "Multipart message";
  part.Boundary = NewBoundary();
  part.WriteContentHeaders();
  return part;
}

TMimePart& TMimeMess::AddTextPart(const TStringList& lines, TMimePart* parent) {
  TMimePart& part = AddBlankPart(parent);
  part.DecodedLines = TMemoryStream(lines.Text());
  part.SetPrimary("text");
  part.Secondary = "plain";
  part.Description = "Message text";
  part.Disposition = "inline";
  part.CharsetCode = MailCharset(part.DecodedLines.Data(), part.TargetCharset);
  part.EncodingCode = ME_QUOTED_PRINTABLE;
  part.EncodeBody();
  part.WriteContentHeaders();
  return part;
}

TMimePart& TMimeMess::AddAttachmentPart(std::string_view name, TMimePart* parent) {
  TMimePart& part = AddBlankPart(parent);
  part.TypeFromFileName(name);
  part.Description = "Attached file: " + std::string(name);
  part.Disposition = "attachment";
  part.FileName = name;
  part.EncodingCode = ME_BASE64;
  return part;
}

TMimePart& TMimeMess::AddBytesPart(std::string bytes, std::string_view name, TMimePart* parent) {
  TMimePart& part = AddAttachmentPart(name, parent);
  part.DecodedLines = TMemoryStream(std::move(bytes));
  part.EncodeBody();
  // The encoded lines are what the message is built from; the raw bytes would only double the
  // memory a large attachment takes.
  part.DecodedLines.Release();
  part.WriteContentHeaders();
  return part;
}

TMimePart& TMimeMess::AddStreamPart(TStream& stream, std::string_view name, TMimePart* parent) {
  std::string bytes;
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    bytes = memory->Data();
    memory->Seek(memory->Size());
  } else {
    char buffer[65536];
    for (;;) {
      const long n = stream.Read(buffer, static_cast<long>(sizeof buffer));
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return AddBytesPart(std::move(bytes), name, parent);
}

TMimePart& TMimeMess::AddFilePart(const std::string& path, TMimePart* parent) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  TMimePart probe;
  probe.TypeFromFileName(name);
  std::uint64_t size = 0;  // for the out-of-memory text; the read reports its own
  try {
    std::string bytes = ReadWholeFile(path);
    size = bytes.size();
    // A text type is recoded before it is encoded. Any other type keeps the file's bytes as they
    // are, encoded a piece at a time whenever the lines are read (as they are sent): a third
    // less memory than the lines, and no encoding before the first byte goes out.
    if (probe.PrimaryCode != MP_BINARY) return AddBytesPart(std::move(bytes), name, parent);
    TMimePart& part = AddAttachmentPart(name, parent);
    part.PartBody.AddEncodedBlock(std::move(bytes), kBase64BodyLines);
    part.WriteContentHeaders();
    return part;
  } catch (const std::bad_alloc&) {
    // Say which file did not fit.
    throw EFOpenError("Cannot attach file \"" + path + "\". Not enough memory to encode it (" +
                      std::to_string(size) + " bytes)");
  }
}

TMimePart& TMimeMess::AddStreamedFilePart(const std::string& path, TMimePart* parent) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string failure;
  std::shared_ptr<TBlockBytes> bytes = OpenFileBytes(path, kMaxStreamedAttachmentBytes, failure);
  if (!bytes) throw EFOpenError("Cannot open file \"" + path + "\". " + failure);
  TMimePart& part = AddAttachmentPart(name, parent);
  // Not recoded: the bytes go out as the file holds them, in the set this system writes.
  if (part.PrimaryCode == MP_TEXT) part.CharsetCode = part.TargetCharset;
  part.PartBody.AddDeferredBlock(std::move(bytes), kBase64BodyLines);
  part.WriteContentHeaders();
  return part;
}

void TMimeMess::ComposeMessage() {
  Compose(false);
}

void TMimeMess::ComposeMessageOnce() {
  Compose(true);
}

void TMimeMess::Compose(bool takeBodies) {
  TStringList head;
  header_->WriteHeaderLines(head);
  TStringList& rootHeaders = messagePart_->Headers;
  for (std::string_view prefix : {"CONTENT-TYPE", "CONTENT-DESCRIPTION", "CONTENT-DISPOSITION",
                                  "CONTENT-ID", "CONTENT-TRANSFER-ENCODING"}) {
    const long index = IndexOfPrefix(rootHeaders, prefix);
    if (index >= 0) head.Add(rootHeaders[static_cast<std::size_t>(index)]);
  }
  rootHeaders = std::move(head);
  messagePart_->BuildLines(takeBodies);
  // The root rebuilds its Lines on every compose, so they are moved rather than copied.
  lines_ = std::move(messagePart_->Lines);
  messagePart_->Lines.Clear();
}

void TMimeMess::ParseMessage() {
  header_->ResetHeader();
  header_->ReadHeaderLines(lines_);
  messagePart_->Lines = lines_;
  messagePart_->ParseFromLines();
}

}  // namespace qvx
