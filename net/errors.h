#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qvx {

// Socket error numbers as the user sees them (0 = success). Platform errno values and resolver
// results are mapped into this numbering by MapErrno / MapResolverError.
enum : int32_t {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAENOTEMPTY = 10066,
  WSAEPROCLIM = 10067,
  WSAEUSERS = 10068,
  WSAEDQUOT = 10069,
  WSAESTALE = 10070,
  WSAEREMOTE = 10071,
  WSASYSNOTREADY = 10091,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSAEDISCON = 10101,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

// Text of an error number: "" for 0, the row's text for a known number, otherwise
// "Other Winsock error (<n>)".
std::string SocketErrorText(int32_t code);

// errno value -> error number of the table above (0 stays 0; an errno without a row of the
// same meaning maps to 10000 + errno, or to 20000 + errno where 10000 + errno is a row of
// another meaning, so SocketErrorText shows it as "Other Winsock error").
int32_t MapErrno(int err);

// getaddrinfo/getnameinfo result -> error number (0 stays 0; EAI_NONAME 11001, EAI_AGAIN
// 11002, EAI_FAIL 11003, EAI_NODATA 11004; EAI_SYSTEM goes through MapErrno of errno).
int32_t MapResolverError(int gai);

// Raised by a socket only when its RaiseExcept is on. what() is
// "Corvane TCP/IP Socket error <code>: <text>".
class ECorvaneError : public std::runtime_error {
 public:
  ECorvaneError(int32_t code, const std::string& text);
  // Exception with a message of its own (the start-up case): ErrorCode 0, ErrorMessage = message.
  explicit ECorvaneError(const std::string& message);

  int32_t ErrorCode = 0;
  std::string ErrorMessage;
};

// Status events of a socket, in this order; see TBlockSocket::ReportStatus for the value texts.
enum THookSocketReason {
  HR_ResolvingBegin,
  HR_ResolvingEnd,
  HR_SocketCreate,
  HR_SocketClose,
  HR_Bind,
  HR_Connect,
  HR_CanRead,
  HR_CanWrite,
  HR_Listen,
  HR_Accept,
  HR_ReadCount,
  HR_WriteCount,
  HR_Wait,
  HR_Error,
};

}  // namespace qvx
