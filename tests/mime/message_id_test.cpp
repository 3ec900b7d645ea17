#include "mime/message_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

namespace qvx {
namespace {

std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

TEST(MessageId, DomainIsTheSendersElseAFullEhloNameElseTheHost) {
  const std::string host = HostName();
  const struct {
    const char* sender;
    const char* ehlo;
    std::string domain;
  } cases[] = {
      {"jana@example.cz", "", "example.cz"},
      {"Jana Dvo\xC5\x99\xC3\xA1kov\xC3\xA1 <jana@example.cz>", "mx.other.test", "example.cz"},
      {"\"a@b\" <jana@mail.example.cz>", "", "mail.example.cz"},
      {"jana@[192.0.2.1]", "", "[192.0.2.1]"},
      {"jana", "client.example.test", "client.example.test"},
      // A domain outside ASCII stands as its A-labels, as in the address.
      {"jana@p\xC5\x99\xC3\xADklad.cz", "client.example.test", "xn--pklad-zsa96e.cz"},
      {"jana@bad..dots", "client.example.test", "client.example.test"},
      {"", "client.example.test", "client.example.test"},
      // Not full domain names: one label, an address, a bad label.
      {"", "box", host},
      {"", "192.0.2.1", host},
      {"", "-x.example.test", host},
      {"", "", host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " / " + c.ehlo);
    EXPECT_EQ(MessageIdDomain(c.sender, c.ehlo), c.domain.empty() ? "localhost" : c.domain);
  }
}

TEST(MessageId, EveryIdIsNewAndAValidIdentifier) {
  // id-left as a dot-atom of hex runs, id-right as given.
  const std::regex form(R"([0-9a-f]+\.[0-9a-f]+\.[0-9a-f]+\.[0-9a-f]{16}@example\.cz)");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewMessageId("example.cz");
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace qvx
