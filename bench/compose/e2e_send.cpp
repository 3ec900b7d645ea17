// Driver of the end-to-end bench (e2e_bench.py): one test mail with an attachment, either
// delivered by SendTestMail or only composed into a file for curl --upload-file.
//
//   e2e_send send <port> <attachment> [tls|starttls]
//                                           compose and deliver to 127.0.0.1:<port> (tls: TLS
//                                           from the first byte, starttls: after STARTTLS; the
//                                           certificate not checked)
//   e2e_send dump <attachment> <out.eml>    compose the same message and write it with CR LF

#include <cstdio>
#include <fstream>
#include <string>

#include "codec/maildate.h"
#include "dispatch/zvr_network.h"
#include "mime/mimemess.h"
#include "net/ssl.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

namespace {

const char* const kSender = "tester@example.org";
const char* const kRecipient = "rcpt@example.org";

qvx::TStringList Body() {
  return {"127.0.0.1", "", "", "", kSender, kRecipient, "", "", "Bench", "body"};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    const std::string security = argc == 5 ? argv[4] : "";
    if (mode == "send" &&
        (argc == 4 || (argc == 5 && (security == "tls" || security == "starttls")))) {
      const bool tls = security == "tls";
      const bool starttls = security == "starttls";
      if ((tls || starttls) && !qvx::InitOpenSslLayer()) {
        std::fprintf(stderr, "no TLS library\n");
        return 1;
      }
      qvx::TDeliveryOptions options;
      options.Configure = [](qvx::TSMTPSend& smtp) {
        if (qvx::TCustomSSL* layer = smtp.Sock().TlsLayer()) layer->VerifyCert = false;
      };
      std::string result;
      const bool ok = qvx::ZVR_Email::SendTestMail("127.0.0.1", argv[2], "", "", starttls, tls,
                                                   kSender, kRecipient, "", "", "Bench", Body(),
                                                   qvx::TStringList{argv[3]}, result, options);
      if (!ok) std::fprintf(stderr, "delivery failed:%s\n", result.c_str());
      return ok ? 0 : 1;
    }
    if (mode == "dump" && argc == 4) {
      qvx::TMimeMess mess;
      mess.Header().From = kSender;
      mess.Header().ToList.Add(kRecipient);
      mess.Header().CCList.Add("");
      mess.Header().Subject = "Bench";
      mess.Header().XMailer = kSender;
      mess.Header().Date = qvx::NowLocal();
      qvx::TMimePart& root = mess.AddMultipart("mixed", nullptr);
      qvx::TMimePart& alternative = mess.AddMultipart("alternative", &root);
      mess.AddTextPart(Body(), &alternative);
      mess.AddFilePart(argv[2], &root);
      mess.ComposeMessage();
      std::ofstream(argv[3], std::ios::binary) << mess.Lines().Text();
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: e2e_send send <port> <attachment> [tls|starttls] | dump <attachment> <out.eml>\n");
  return 2;
}
