#include "app/startup.h"

#include <sys/prctl.h>

#include <csignal>

#include "codec/maildate.h"
#include "mime/charset.h"
#include "net/ssl_openssl.h"

namespace qvx {

bool StartUp() {
  // Passwords live in this process's memory: no core dump, and no other process of this user
  // may read it (ptrace, /proc/<pid>/mem, gcore).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::signal(SIGPIPE, SIG_IGN);
  InitMonthNames();
  return InitOpenSslLayer();
}

void ShutDown() {
  DoneOpenSslLayer();
  IconvUnload();
}

}  // namespace qvx
