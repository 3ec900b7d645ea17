#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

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

}  // namespace
}  // namespace qvx
