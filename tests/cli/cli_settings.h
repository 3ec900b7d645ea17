#pragma once

// A settings file for the command-line tests that send a test mail.

#include <string>

#include "app/settings.h"

namespace qvx::test {

// A settings file at `path` for a test mail from jana@example.test to alice@example.test through
// 127.0.0.1:port; returns the path.
inline std::string MailSettings(const std::string& path, const std::string& port) {
  TSettingsValues v;
  v.Host = "127.0.0.1";
  v.Port = port;
  v.From = "jana@example.test";
  v.To = "alice@example.test";
  SaveSettings(path, v);
  return path;
}

}  // namespace qvx::test
