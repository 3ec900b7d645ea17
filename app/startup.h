#pragma once

namespace qvx {

// The C library's character-type locale taken from the environment (C.UTF-8 in place of an
// ASCII one), so that character conversion can transliterate.
void InitCharacterLocale();

// Program start-up shared by the window and the cli, in this order: the process made
// non-dumpable (no core dump, no reading of its memory by other processes), SIGPIPE ignored (the
// TLS library writes to sockets itself), the character-type locale, the locale's month names,
// the character converter (its lock and the name table are ready without a call), the sockets
// (nothing to load on Linux), OpenSSL and with it the default TLS layer. Returns whether OpenSSL
// is available; without it the program runs and TLS requests fail with a clear text.
bool StartUp();

// Program end, after the window has saved its settings: OpenSSL unloaded, the converter
// released.
void ShutDown();

}  // namespace qvx
