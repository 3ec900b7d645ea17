#include "codec/idna.h"

#include <gtest/gtest.h>

#include <string>

namespace qvx {
namespace {

TEST(Idna, DomainsOutsideAsciiBecomeALabels) {
  const struct {
    const char* in;
    const char* out;
    bool refused;
  } cases[] = {
      {"example.test", "example.test", false},
      {"Example.TEST", "Example.TEST", false},  // ASCII goes out as typed
      {"b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example", false},
      {"B\xC3\x9C"
       "CHER.example",
       "xn--bcher-kva.example", false},           // mapped to lower case
      {"fa\xC3\x9F.de", "xn--fa-hia.de", false},  // IDNA 2008 keeps the sharp s
      {"p\xC5\x99\xC3\xADklad.cz", "xn--pklad-zsa96e.cz", false},
      {"bad\xFF.example", "bad\xFF.example", true},  // no UTF-8: left as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string refused;
    EXPECT_EQ(DomainToAscii(c.in, &refused), c.out);
    EXPECT_EQ(!refused.empty(), c.refused) << refused;
  }
  EXPECT_EQ(AddressToAscii("j\xC3\xB6rg@b\xC3\xBC"
                           "cher.example"),
            "j\xC3\xB6rg@xn--bcher-kva.example");
  EXPECT_EQ(AddressToAscii("j\xC3\xB6rg@example.test"), "j\xC3\xB6rg@example.test");
  EXPECT_EQ(AddressToAscii("b\xC3\xBC"
                           "cher"),
            "b\xC3\xBC"
            "cher");  // no domain
  EXPECT_FALSE(IsAsciiText("j\xC3\xB6rg"));
  EXPECT_TRUE(IsAsciiText("jorg@example.test"));
}

}  // namespace
}  // namespace qvx
