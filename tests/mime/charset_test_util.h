#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "mime/charset.h"

namespace qvx::testing_charset {

// "C3 A9" <-> bytes, so failures show bytes rather than mojibake.
inline std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

inline std::string Unhex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Sets IconvDisabled for the life of the object and restores it afterwards.
class TIconvSwitch {
 public:
  explicit TIconvSwitch(bool disabled) : saved_(IconvDisabled) { IconvDisabled = disabled; }
  ~TIconvSwitch() { IconvDisabled = saved_; }
  TIconvSwitch(const TIconvSwitch&) = delete;
  TIconvSwitch& operator=(const TIconvSwitch&) = delete;

 private:
  bool saved_;
};

}  // namespace qvx::testing_charset
