/*
 * Checks how passwords are sealed into a text line and opened again with a key file in the user's
 * config folder. Sealing creates the key if there is none, while opening only reads it, so the
 * tests remove, replace or damage the file between the two calls. The fixture points
 * XDG_CONFIG_HOME at an empty folder before each of its tests, and failures are compared as exact
 * text where the wording matters to the user.
 */
#include "app/protect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "app_test_env.h"

namespace qvx {
namespace {

using testing::TTempDir;
using testing::WriteFile;

// Each test gets a config folder of its own, so key creation is seen from the start.
class AppProtection : public ::testing::Test {
 protected:
  // Set anew for each test, which also undoes what the fallback test leaves in the variable. The
  // members are built before SetUp runs, so the folder already exists here.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", config_.Path().c_str(), 1); }
  TTempDir config_;
  // Built from config_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::string keyPath_ = config_.File("quenvarox/key");
};

// Gives only the permission bits. A path that cannot be examined gives 0, which matches none of
// the modes expected below.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Text stands for both outcomes, so one comparison also fails when nothing was thrown. Exceptions
// of other types are not caught and fail the test by themselves.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EProtectError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(AppProtection, KeyIsMadeOnFirstUseForThisUserOnly) {
  EXPECT_EQ(ProtectionKeyPath(), keyPath_);
  // Asking for the path must not create the key; only the sealing below does.
  EXPECT_FALSE(std::filesystem::exists(keyPath_));
  const std::string line = ProtectPassword("secret");
  EXPECT_EQ(std::filesystem::file_size(keyPath_), 32u);
  EXPECT_EQ(ModeOf(keyPath_), 0600u);
  EXPECT_EQ(ModeOf(config_.File("quenvarox")), 0700u);

  EXPECT_TRUE(IsProtectedLine(line));
  EXPECT_EQ(line.find("secret"), std::string::npos);
  EXPECT_EQ(UnprotectPassword(line), "secret");
  // A fresh nonce each time, one key for both.
  const std::string again = ProtectPassword("secret");
  EXPECT_NE(again, line);
  EXPECT_EQ(UnprotectPassword(again), "secret");
}

TEST_F(AppProtection, AnyBytesSurvive) {
  // The explicit length 4 keeps the zero byte at the front; without it the string would end there
  // and be empty. The cases also cover no bytes at all and a long password.
  const std::string passwords[] = {"", "a", std::string("\0\r\n\xff", 4), std::string(1000, 'p')};
  for (const std::string& p : passwords) EXPECT_EQ(UnprotectPassword(ProtectPassword(p)), p);
}

TEST_F(AppProtection, KeyFolderFallsBackToHomeConfig) {
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(ProtectionKeyPath(), std::string(::getenv("HOME")) + "/.config/quenvarox/key");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative path counts as unset, as the XDG base directory rules demand. Otherwise the key's
  // place would depend on the current folder.
  EXPECT_EQ(ProtectionKeyPath(), std::string(::getenv("HOME")) + "/.config/quenvarox/key");
}

// A new key could not open a line sealed with the old one, so opening must report the missing file
// and leave the folder without a key.
TEST_F(AppProtection, MissingKeyIsAClearErrorNotANewKey) {
  const std::string line = ProtectPassword("secret");
  std::filesystem::remove(keyPath_);
  const std::string message = MessageOf([&] { UnprotectPassword(line); });
  EXPECT_EQ(message,
            "Cannot read the password key \"" + keyPath_ + "\". No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(keyPath_));
}

TEST_F(AppProtection, AnotherKeyDoesNotOpenTheLine) {
  const std::string line = ProtectPassword("secret");
  std::filesystem::remove(keyPath_);
  ProtectPassword("other");  // a new key, as on another machine
  EXPECT_NE(MessageOf([&] { UnprotectPassword(line); }).find("cannot be opened"),
            std::string::npos);
}

TEST_F(AppProtection, UnusableKeyFileIsAClearErrorBothWays) {
  const std::string line = ProtectPassword("secret");
  const std::string damaged =
      "The password key \"" + keyPath_ + "\" is damaged: it must be a file of 32 bytes.";
  // Five bytes instead of 32. Sealing must refuse too: replacing the file silently would make
  // lines sealed with the earlier key unreadable for good.
  WriteFile(keyPath_, "short");
  EXPECT_EQ(MessageOf([&] { UnprotectPassword(line); }), damaged);
  EXPECT_EQ(MessageOf([&] { ProtectPassword("x"); }), damaged);

  std::filesystem::remove(keyPath_);
  std::filesystem::create_directory(keyPath_);  // unreadable even for root
  EXPECT_EQ(MessageOf([&] { ProtectPassword("x"); }), damaged);

  // The key path is a folder by now, so the whole config folder is removed before a plain file can
  // take its name.
  std::filesystem::remove_all(config_.File("quenvarox"));
  WriteFile(config_.File("quenvarox"), "a file where the key folder belongs");
  EXPECT_EQ(MessageOf([&] { ProtectPassword("x"); }), "Cannot create the password key folder \"" +
                                                          config_.File("quenvarox") +
                                                          "\". Not a directory");
}

TEST_F(AppProtection, LooseKeyModesAreTightened) {
  ProtectPassword("x");
  ::chmod(keyPath_.c_str(), 0644);
  ::chmod(config_.File("quenvarox").c_str(), 0755);
  // The modes are corrected while an existing key is used, not only when one is created: 0644
  // becomes 0600 and the folder's 0755 becomes 0700.
  ProtectPassword("y");
  EXPECT_EQ(ModeOf(keyPath_), 0600u);
  EXPECT_EQ(ModeOf(config_.File("quenvarox")), 0700u);
}

// Only the form of the line is judged: "AAAA" after the prefix passes although it holds no
// password. Leaving out the prefix's first character is enough to make it a clear line.
TEST(AppProtectedLine, PrefixTellsTheFormsApart) {
  EXPECT_TRUE(IsProtectedLine(std::string(ProtectedLinePrefix) + "AAAA"));
  EXPECT_FALSE(IsProtectedLine("hunter2"));
  EXPECT_FALSE(IsProtectedLine(""));
  EXPECT_FALSE(IsProtectedLine(ProtectedLinePrefix.substr(1)));
}

}  // namespace
}  // namespace qvx
