// The Configure hook of a delivery run: applied to the run's own TSMTPSend after the form's
// fields and before the connection, by both entry points.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "dispatch/zvr_network.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/fake_smtp_server.h"

namespace qvx::test {
namespace {

using TRun = std::function<bool(const TDeliveryOptions&, std::string& report)>;

struct EntryPoint {
  const char* name;
  TRun run;
};

// The destination nobody listens on: only the proxy set by the hook is ever contacted.
const std::string kPort = std::to_string(UnusedLoopbackPort());

const EntryPoint kEntryPoints[] = {
    {"DeliverMessage",
     [](const TDeliveryOptions& options, std::string& report) {
       return ZVR_Email::DeliverMessage("127.0.0.1", kPort, "user", "secret", true, false, "from@x",
                                        "to@x", "", "", TStringList{"Subject: s", "", "b"}, report,
                                        options);
     }},
    {"SendTestMail",
     [](const TDeliveryOptions& options, std::string& report) {
       return ZVR_Email::SendTestMail("127.0.0.1", kPort, "user", "secret", true, false, "from@x",
                                      "to@x", "", "", "subject", TStringList{"body"}, TStringList{},
                                      report, options);
     }},
};

TEST(DeliveryOptions, ConfigureSeesTheFieldsAndRoutesTheConnection) {
  for (const EntryPoint& entry : kEntryPoints) {
    SCOPED_TRACE(entry.name);
    // A SOCKS 5 proxy that takes the greeting and refuses every method.
    ScriptedProxy proxy({ProxyStep::ReadN(3), ProxyStep::Send("\x05\xff")});
    int calls = 0;
    TDeliveryOptions options;
    options.Configure = [&](TSMTPSend& smtp) {
      ++calls;
      EXPECT_EQ(smtp.TargetHost, "127.0.0.1");
      EXPECT_EQ(smtp.TargetPort, kPort);
      EXPECT_EQ(smtp.UserName, "user");
      EXPECT_EQ(smtp.Password, "secret");
      EXPECT_TRUE(smtp.AutoTLS);
      EXPECT_FALSE(smtp.FullSSL);
      smtp.Sock().SocksIP = "127.0.0.1";
      smtp.Sock().SocksPort = std::to_string(proxy.Port());
      smtp.Sock().SocksTimeout = 5000;
    };
    std::string report;
    EXPECT_FALSE(entry.run(options, report));
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(proxy.WaitDone(5000));
    EXPECT_EQ(proxy.Received(), std::string("\x05\x01\x00", 3));
    EXPECT_EQ(report.rfind("\r\nSMTP ERROR: Auth:", 0), 0u) << report;
  }
}

TEST(DeliveryOptions, AnErrorRaisedByConfigureIsReportedNotThrown) {
  for (const EntryPoint& entry : kEntryPoints) {
    SCOPED_TRACE(entry.name);
    TDeliveryOptions options;
    options.Configure = [](TSMTPSend&) { throw std::runtime_error("no proxy today"); };
    std::string report;
    EXPECT_FALSE(entry.run(options, report));
    EXPECT_EQ(report, "\r\nChyba - std::runtime_error - no proxy today");
  }
}

}  // namespace
}  // namespace qvx::test
