#include <memory>

#include "codec/maildate.h"
#include "dispatch/zvr_network.h"
#include "mime/mimemess.h"

namespace qvx {

bool ZVR_Email::SendTestMail(const std::string& host, const std::string& port,
                             const std::string& userName, const std::string& password, bool autoTls,
                             bool fullSsl, const std::string& sender, const std::string& to,
                             const std::string& cc, const std::string& bcc,
                             const std::string& subject, const TStringList& bodyLines,
                             const TStringList& attachmentPaths, std::string& resultText,
                             const TDeliveryOptions& options) {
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

  TMimePart& root = message->AddMultipart("mixed", nullptr);
  TMimePart& alternative = message->AddMultipart("alternative", &root);
  message->AddTextPart(bodyLines, &alternative);
  for (const std::string& path : attachmentPaths) message->AddFilePart(path, &root);
  message->ComposeMessageOnce();

  // BCC goes to the envelope only; the header never carries it.
  return DeliverMessage(host, port, userName, password, autoTls, fullSsl, header.From,
                        header.ToList.CommaText(), header.CCList.CommaText(), bcc, message->Lines(),
                        resultText, options);
}

}  // namespace qvx
