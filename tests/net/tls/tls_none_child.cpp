// Started by tls_none_test.cpp: the program's start-up on a machine without OpenSSL (every
// library name points at a file that does not exist), then one SMTP session.
//   tls_none_child fullssl|autotls <port>
// Prints key=value lines: loaded, library, version, open, code, text.

#include <cstdio>
#include <cstring>
#include <string>

#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool fullSsl = std::strcmp(argv[1], "fullssl") == 0;
  qvx::SslLibraryName = "/nonexistent/libssl.so.3";
  qvx::SslLibraryAltName = "/nonexistent/libssl.so";
  qvx::CryptoLibraryName = "/nonexistent/libcrypto.so.3";
  const bool loaded = qvx::InitOpenSslLayer();

  qvx::TSMTPSend smtp;
  smtp.TargetHost = "127.0.0.1";
  smtp.TargetPort = argv[2];
  smtp.Timeout = 5000;
  smtp.FullSSL = fullSsl;
  smtp.AutoTLS = !fullSsl;
  const bool open = smtp.OpenSession();
  std::printf("loaded=%d\nlibrary=%s\nversion=%s\nopen=%d\ncode=%d\ntext=%s\n", loaded ? 1 : 0,
              smtp.Sock().TlsLayer()->LibraryName().c_str(),
              smtp.Sock().TlsLayer()->LibraryVersion().c_str(), open ? 1 : 0,
              static_cast<int>(smtp.Sock().LastErrorCode()), smtp.Sock().LastErrorText().c_str());
  smtp.Sock().CloseConnection();
  qvx::DoneOpenSslLayer();
  return 0;
}
