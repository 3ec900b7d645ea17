#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include "codec/maildate.h"
#include "codec/strutil.h"
#include "dispatch/zvr_network.h"
#include "mime/inline_encoding.h"
#include "mime/message_id.h"
#include "mime/mimemess.h"

namespace qvx {

namespace {

constexpr std::size_t kMaxMessageBytes = std::numeric_limits<std::int32_t>::max();

// "Name: value" as it goes into the header: a value that is not ASCII as encoded words.
std::string ExtraHeader(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return line;
  const std::string value = TrimBlanks(line.substr(colon + 1));
  return line.substr(0, colon) + ": " + InlineEncodeFreeText(value, SystemCharset());
}

// Composes the test mail with the attachments `attach` adds to the root, then delivers it.
bool ComposeAndSend(const std::string& host, const std::string& port, const std::string& userName,
                    const std::string& password, bool autoTls, bool fullSsl,
                    const std::string& sender, const std::string& to, const std::string& cc,
                    const std::string& bcc, const std::string& subject,
                    const TStringList& bodyLines,
                    const std::function<void(TMimeMess&, TMimePart&)>& attach,
                    std::string& resultText, const TDeliveryOptions& options) {
  resultText.clear();
  // Freed on every way out, also when an attachment cannot be opened.
  auto message = std::make_unique<TMimeMess>();
  TMessHeader& header = message->Header();
  header.From = sender;
  header.ToList.Clear();
  header.ToList.Add(to);
  header.CCList.Clear();
  header.CCList.Add(cc);  // also when empty: its comma text is "" and yields no recipient
  header.Subject = subject;
  header.XMailer = sender;
  header.Date = NowLocal();
  header.MessageID = !options.MessageId.empty()
                         ? options.MessageId
                         : NewMessageId(MessageIdDomain(sender, options.EhloName));
  for (const std::string& line : options.ExtraHeaders) header.CustomHeaders.Add(ExtraHeader(line));
  if (options.AutoSubmitted) header.CustomHeaders.Add("Auto-Submitted: auto-generated");

  TMimePart& root = message->AddMultipart("mixed", nullptr);
  TMimePart& alternative = message->AddMultipart("alternative", &root);
  message->AddTextPart(bodyLines, &alternative);
  attach(*message, root);
  for (const std::string& path : options.AttachFiles) message->AddStreamedFilePart(path, &root);
  message->ComposeMessageOnce();
  // SIZE is a 32-bit number: a larger mail could not be announced, nor be taken.
  if (const std::size_t size = message->Lines().TextSize(); size > kMaxMessageBytes)
    throw std::length_error("The test mail would be " + std::to_string(size) + " bytes; at most " +
                            std::to_string(kMaxMessageBytes) + " can go");

  // BCC goes to the envelope only; the header never carries it.
  return ZVR_Email::DeliverMessage(host, port, userName, password, autoTls, fullSsl, header.From,
                                   header.ToList.CommaText(), header.CCList.CommaText(), bcc,
                                   message->Lines(), resultText, options);
}

}  // namespace

bool ZVR_Email::SendTestMail(const std::string& host, const std::string& port,
                             const std::string& userName, const std::string& password, bool autoTls,
                             bool fullSsl, const std::string& sender, const std::string& to,
                             const std::string& cc, const std::string& bcc,
                             const std::string& subject, const TStringList& bodyLines,
                             const TStringList& attachmentPaths, std::string& resultText,
                             const TDeliveryOptions& options) {
  return ComposeAndSend(
      host, port, userName, password, autoTls, fullSsl, sender, to, cc, bcc, subject, bodyLines,
      [&](TMimeMess& message, TMimePart& root) {
        for (const std::string& path : attachmentPaths) message.AddFilePart(path, &root);
      },
      resultText, options);
}

bool ZVR_Email::SendTestMail(const std::string& host, const std::string& port,
                             const std::string& userName, const std::string& password, bool autoTls,
                             bool fullSsl, const std::string& sender, const std::string& to,
                             const std::string& cc, const std::string& bcc,
                             const std::string& subject, const TStringList& bodyLines,
                             const std::vector<TMailAttachment>& attachments,
                             std::string& resultText, const TDeliveryOptions& options) {
  return ComposeAndSend(
      host, port, userName, password, autoTls, fullSsl, sender, to, cc, bcc, subject, bodyLines,
      [&](TMimeMess& message, TMimePart& root) {
        for (const TMailAttachment& file : attachments) {
          TMemoryStream bytes(file.Bytes);
          message.AddStreamPart(bytes, file.Name, &root);
        }
      },
      resultText, options);
}

bool TestMailSetsField(std::string_view name) {
  static constexpr std::string_view kSet[] = {"From",
                                              "To",
                                              "CC",
                                              "Bcc",
                                              "Subject",
                                              "Date",
                                              "MIME-Version",
                                              "X-mailer",
                                              "Message-ID",
                                              "Auto-Submitted",
                                              "Content-Type",
                                              "Content-Transfer-Encoding",
                                              "Content-Description",
                                              "Content-Disposition",
                                              "Content-ID"};
  const std::string upper = UpperAscii(name);
  for (std::string_view field : kSet)
    if (UpperAscii(field) == upper) return true;
  return false;
}

}  // namespace qvx
