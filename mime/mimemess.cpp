#include "mime/mimemess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "codec/strutil.h"

namespace qvx {

namespace {

[[noreturn]] void ThrowOpenError(const std::string& path, int error) {
  throw EFOpenError("Cannot open file \"" + path + "\". " + std::strerror(error));
}

// The whole file in one buffer sized from fstat, so a large attachment is read without copies.
std::string ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowOpenError(path, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowOpenError(path, errno);
  if (S_ISDIR(st.st_mode)) ThrowOpenError(path, EISDIR);
  std::string data(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0, '\0');
  std::size_t used = 0;
  char extra[65536];
  for (;;) {
    // Into the buffer while it has room, then (a file that grew since fstat) through `extra`,
    // so a file of the expected size is read without reallocating.
    const bool full = used == data.size();
    const ssize_t n =
        full ? ::read(fd, extra, sizeof extra) : ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowOpenError(path, errno);
    }
    if (n == 0) break;
    if (full) {
      data.append(extra, static_cast<std::size_t>(n));
      used = data.size();
    } else {
      used += static_cast<std::size_t>(n);
    }
  }
  data.resize(used);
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

TMimePart& TMimeMess::AddBytesPart(std::string bytes, std::string_view name, TMimePart* parent) {
  TMimePart& part = AddBlankPart(parent);
  part.DecodedLines = TMemoryStream(std::move(bytes));
  part.TypeFromFileName(name);
  part.Description = "Attached file: " + std::string(name);
  part.Disposition = "attachment";
  part.FileName = name;
  part.EncodingCode = ME_BASE64;
  part.EncodeBody();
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
  std::string bytes = ReadWholeFile(path);
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return AddBytesPart(std::move(bytes), name, parent);
}

void TMimeMess::ComposeMessage() {
  TStringList head;
  header_->WriteHeaderLines(head);
  TStringList& rootHeaders = messagePart_->Headers;
  for (std::string_view prefix : {"CONTENT-TYPE", "CONTENT-DESCRIPTION", "CONTENT-DISPOSITION",
                                  "CONTENT-ID", "CONTENT-TRANSFER-ENCODING"}) {
    const long index = IndexOfPrefix(rootHeaders, prefix);
    if (index >= 0) head.Add(rootHeaders[static_cast<std::size_t>(index)]);
  }
  rootHeaders = std::move(head);
  messagePart_->BuildLines();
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
