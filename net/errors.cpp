/*
 * Turns errno values and getaddrinfo results into one Winsock-style numbering, and turns those
 * numbers into English texts. A failing call's number goes through MapErrno or MapResolverError
 * first, and the code that comes out can then go to SocketErrorText or into an ECorvaneError. Zero
 * means "no error" throughout. The text table has a second use: MapErrno checks it so that an
 * unmapped errno never takes on the meaning of an existing code.
 */
#include "net/errors.h"

#include <netdb.h>

#include <cerrno>

namespace qvx {

namespace {

struct ErrorRow {
  int32_t code;
  const char* text;
};

// Searched from the top, so the first row with a code wins. Adding a row also changes MapErrno: an
// unmapped errno whose 10000 + errno equals the new code then moves to the 20000 range.
constexpr ErrorRow kErrorTexts[] = {
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file number"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on nonsocket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for Socket"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket not supported"},
    {WSAEOPNOTSUPP, "Operation not supported on Socket"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Can't assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No Buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Can't send after Socket shutdown"},
    {WSAETOOMANYREFS, "Too many references:can't splice"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAELOOP, "Too many levels of symbolic links"},
    {WSAENAMETOOLONG, "File name is too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENOTEMPTY, "Directory is not empty"},
    {WSAEPROCLIM, "Too many processes"},
    {WSAEUSERS, "Too many users"},
    {WSAEDQUOT, "Disk quota exceeded"},
    {WSAESTALE, "Stale NFS file handle"},
    {WSAEREMOTE, "Too many levels of remote in path"},
    {WSASYSNOTREADY, "Network subsystem is unusable"},
    {WSAVERNOTSUPPORTED, "Winsock DLL cannot support this application"},
    {WSANOTINITIALISED, "Winsock not initialized"},
    {WSAEDISCON, "Disconnect"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Non authoritative - host not found"},
    {WSANO_RECOVERY, "Non recoverable error"},
    {WSANO_DATA, "Valid name, no data record of requested type"},
};

// The one place where platform error numbers meet the user-visible numbering.
struct ErrnoRow {
  int err;
  int32_t code;
};

// Several errnos may share one code: EPIPE joins ECONNRESET, so sending to a peer that has gone
// reads the same as a reset. EWOULDBLOCK and EAGAIN are one number on Linux, where the second row
// is simply never reached; a table allows that, while a switch would reject the duplicate label.
constexpr ErrnoRow kErrnoMap[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

}  // namespace

// A code without a row still gets a usable text with its number, so 10109 from MapResolverError
// gives "Other Winsock error (10109)". Zero gives an empty string.
std::string SocketErrorText(int32_t code) {
  if (code == 0) return {};
  for (const ErrorRow& row : kErrorTexts) {
    if (row.code == code) return row.text;
  }
  return "Other Winsock error (" + std::to_string(code) + ")";
}

int32_t MapErrno(int err) {
  if (err == 0) return 0;
  for (const ErrnoRow& row : kErrnoMap) {
    if (row.err == err) return row.code;
  }
  // 10000 + errno can land on a row of another meaning (EPROTO 71 -> 10071, EDEADLK 35 ->
  // 10035, which would even pass as "would block"); such an errno goes clear of the rows.
  const int32_t code = 10000 + err;
  // The check runs over the texts, not over kErrnoMap, because some codes have a text but no errno
  // row. On Linux ENOLINK is 67, and 10067 is WSAEPROCLIM, so it becomes 20067 instead of "Too
  // many processes".
  for (const ErrorRow& row : kErrorTexts) {
    if (row.code == code) return 20000 + err;
  }
  return code;
}

// Resolver results are a number space of their own, so they must not be passed to MapErrno
// directly. The two guarded labels are extensions that some headers leave out; without its label,
// such a result ends in the default branch.
int32_t MapResolverError(int gai) {
  switch (gai) {
    case 0:
      return 0;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return 10109;  // unknown service for the socket type; no row of its own
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_SYSTEM:
      // The real cause is in errno here, so call this right after the failed lookup, before
      // another library call can overwrite it.
      return MapErrno(errno);
    default:
      // An unknown result must still come out nonzero, or it would read as success.
      return WSANO_RECOVERY;
  }
}

// what() gets the full sentence, such as "Corvane TCP/IP Socket error 10054: Connection reset by
// peer", while ErrorMessage keeps only the part after the colon.
ECorvaneError::ECorvaneError(int32_t code, const std::string& text)
    : std::runtime_error("Corvane TCP/IP Socket error " + std::to_string(code) + ": " + text),
      ErrorCode(code),
      ErrorMessage(text) {}

// For failures without a socket code: the message is used unprefixed, and ErrorCode stays 0.
ECorvaneError::ECorvaneError(const std::string& message)
    : std::runtime_error(message), ErrorCode(0), ErrorMessage(message) {}

}  // namespace qvx
