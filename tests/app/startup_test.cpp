// Start-up shared by the window and the command-line program: the C library's character-type
// locale comes from the environment, so character conversion can transliterate.

#include "app/startup.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "mime/charset.h"
#include "tests/support/typed_mails.h"

namespace qvx {
namespace {

TEST(StartUp, TakesTheCharacterLocaleSoTransliterationWorks) {
  for (const test::TLocaleCase& locale : test::kLocaleCases) {
    SCOPED_TRACE(locale.Name);
    test::TLocaleEnvironment environment(locale);
    std::setlocale(LC_CTYPE, "C");  // as every process starts
    StartUp();
    // C's ASCII codeset stands for UTF-8, as SystemCharset reads it.
    EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), "C.UTF-8");
    // c-caron, r-caron, l-stroke, euro sign
    EXPECT_EQ(TranscodeText("\xC4\x8D\xC5\x99\xC5\x82 \xE2\x82\xAC", UTF_8, ISO_8859_1), "crl EUR");
    ShutDown();
  }
  std::setlocale(LC_CTYPE, "C");
}

}  // namespace
}  // namespace qvx
