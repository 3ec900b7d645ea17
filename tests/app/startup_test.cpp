#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <clocale>
#include <string>

#include "mime/charset.h"
#include "tests/support/typed_mails.h"

namespace qvx {
namespace {

// Both programs start with StartUp: afterwards no core dump and no other process of this user
// can read the passwords out of their memory.
TEST(AppStartUp, MakesTheProcessNonDumpable) {
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  StartUp();
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  ShutDown();
}

// The C library's character-type locale comes from the environment, so character conversion
// can transliterate.
TEST(AppStartUp, TakesTheCharacterLocaleSoTransliterationWorks) {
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
