#include "app/startup.h"

#include <langinfo.h>
#include <sys/prctl.h>

#include <clocale>
#include <csignal>

#include "codec/maildate.h"
#include "mime/charset.h"
#include "net/ssl_openssl.h"

namespace qvx {

void InitCharacterLocale() {
  // The converter transliterates ("//TRANSLIT") only under a real locale; the process starts
  // in "C" until it takes the environment's.
  setlocale(LC_CTYPE, "");
  // C and POSIX have an ASCII codeset, yet the texts are UTF-8 (SystemCharset); the window
  // toolkit switches such a process to C.UTF-8 as well.
  if (IsAsciiCodeset(nl_langinfo(CODESET)) && setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    setlocale(LC_CTYPE, "C.utf8");
  }
}

bool StartUp() {
  // Passwords live in this process's memory: no core dump, and no other process of this user
  // may read it (ptrace, /proc/<pid>/mem, gcore).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::signal(SIGPIPE, SIG_IGN);
  InitCharacterLocale();
  InitMonthNames();
  return InitOpenSslLayer();
}

void ShutDown() {
  DoneOpenSslLayer();
  IconvUnload();
}

}  // namespace qvx
