#pragma once

#include <memory>
#include <string>

#include "smtp/smtpsend.h"
#include "tests/support/fake_smtp_server.h"

namespace qvx::test {

// A client aimed at `server` with a short Timeout and a fixed EHLO name.
inline std::unique_ptr<TSMTPSend> ClientFor(const FakeSmtpServer& server, int timeoutMs = 2000) {
  auto smtp = std::make_unique<TSMTPSend>();
  smtp->TargetHost = "127.0.0.1";
  smtp->TargetPort = server.PortText();
  smtp->Timeout = timeoutMs;
  smtp->SystemName = "client.test";
  return smtp;
}

// "S: 220 ..." / "C: EHLO client.test" opening shared by the scripts below.
inline const char* kGreetEhlo =
    "S: 220 mx.test ESMTP\n"
    "C: EHLO client.test\n";

}  // namespace qvx::test
