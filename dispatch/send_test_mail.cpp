#include <functional>
#include <memory>

#include "codec/maildate.h"
#include "dispatch/zvr_network.h"
#include "mime/message_id.h"
#include "mime/mimemess.h"

namespace qvx {

namespace {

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
  if (options.AutoSubmitted) header.CustomHeaders.Add("Auto-Submitted: auto-generated");

  TMimePart& root = message->AddMultipart("mixed", nullptr);
  TMimePart& alternative = message->AddMultipart("alternative", &root);
  message->AddTextPart(bodyLines, &alternative);
  attach(*message, root);
  message->ComposeMessageOnce();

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

}  // namespace qvx
