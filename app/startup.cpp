#include "app/startup.h"

#include <csignal>

#include "codec/maildate.h"
#include "mime/charset.h"
#include "net/ssl_openssl.h"

namespace qvx {

bool StartUp() {
  std::signal(SIGPIPE, SIG_IGN);
  InitMonthNames();
  return InitOpenSslLayer();
}

void ShutDown() {
  DoneOpenSslLayer();
  IconvUnload();
}

}  // namespace qvx
