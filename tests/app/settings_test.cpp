#include "app/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "app/protect.h"
#include "app_test_env.h"
#include "codec/stringlist.h"
#include "tests/support/odd_files.h"
#include "tests/support/read_only.h"

namespace qvx {
namespace {

using testing::ReadFile;
using testing::TTempDir;
using testing::WriteFile;

// The values are chosen to upset a careless format: bytes outside ASCII, a semicolon, both kinds
// of quotes and a tab at the end of the password. The two check boxes differ, so swapping their
// lines would show.
TSettingsValues SampleValues() {
  TSettingsValues v;
  v.Host = "smtp.example.test";
  v.Port = "587";
  v.UserName = "jana.novakova";
  v.Password = "p\xC3\xA1ss w;rd \"'\t";
  v.From = "Jana <jana@example.test>";
  v.To = "a@example.test; b@example.test";
  v.CC = "c@example.test";
  v.BC = "d@example.test";
  v.Subject = "Zkou\xC5\xA1ka";
  v.Body = "Hello, world";
  v.AutoTLS = true;
  v.FullSSL = false;
  return v;
}

// Ends each line with CR LF, the last one included, as a saved file does. Its result can therefore
// be compared byte for byte with what was written.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

class AppSettingsFile : public ::testing::Test {
 protected:
  TTempDir dir_;
  std::string path_ = dir_.File("Setting.txt");
};

// The order on disk is host, port, user, password, from, to, CC, BC, subject, body, AutoTLS,
// FullSSL. The password is thus index 3, and the check boxes are 10 and 11.
TEST_F(AppSettingsFile, RoundTripKeepsEveryFieldAndNoClearPassword) {
  const TSettingsValues saved = SampleValues();
  SaveSettings(path_, saved);

  const std::string bytes = ReadFile(path_);
  EXPECT_EQ(bytes.find(saved.Password), std::string::npos);
  const std::vector<std::string> onDisk = TStringList::FromText(bytes).Items();
  ASSERT_EQ(onDisk.size(), 12u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  EXPECT_EQ(onDisk[0], saved.Host);
  EXPECT_TRUE(IsProtectedLine(onDisk[3])) << onDisk[3];
  EXPECT_EQ(onDisk[10], "True");
  EXPECT_EQ(onDisk[11], "False");

  TSettingsValues loaded;
  const TSettingsLoadResult result = LoadSettings(path_, loaded);
  // The message after << is evaluated only if the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(result.Errors.empty()) << result.Errors.front();
  EXPECT_FALSE(result.PasswordWasClear);
  EXPECT_EQ(result.LinesUsed, 12u);
  EXPECT_EQ(loaded, saved);
}

// An empty password is not sealed, so the file shows that none is set. On load the empty line must
// not count as a clear password, or the caller would be asked for a needless rewrite.
TEST_F(AppSettingsFile, EmptyPasswordIsAnEmptyLine) {
  TSettingsValues v = SampleValues();
  v.Password.clear();
  SaveSettings(path_, v);
  EXPECT_EQ(TStringList::FromText(ReadFile(path_))[3], "");
  TSettingsValues loaded;
  const TSettingsLoadResult result = LoadSettings(path_, loaded);
  EXPECT_TRUE(result.Errors.empty());
  EXPECT_FALSE(result.PasswordWasClear);
  EXPECT_EQ(loaded, v);
}

// The password is taken over as it stands, and the flag tells the caller that the file still holds
// it in the clear.
TEST_F(AppSettingsFile, ClearPasswordLoadsAndAsksForARewrite) {
  WriteFile(path_,
            Lines({"h", "25", "u", "secret", "f", "t", "c", "b", "s", "body", "False", "True"}));
  TSettingsValues v;
  const TSettingsLoadResult result = LoadSettings(path_, v);
  EXPECT_TRUE(result.Errors.empty());
  EXPECT_TRUE(result.PasswordWasClear);
  EXPECT_EQ(v.Password, "secret");
  EXPECT_FALSE(v.AutoTLS);
  EXPECT_TRUE(v.FullSSL);
}

TEST_F(AppSettingsFile, CheckBoxLineMustBeExactlyTrue) {
  const struct {
    const char* line;
    bool checked;
  } cases[] = {{"True", true}, {"true", false}, {"TRUE", false}, {"True ", false},
               {"1", false},   {"", false},     {"False", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(path_, Lines({"", "", "", "", "", "", "", "", "", "", c.line, c.line}));
    TSettingsValues v;
    // Both boxes start with the opposite of the expected value. For "true" they start ticked and
    // must end unticked, so a load that skipped the line would be noticed.
    v.AutoTLS = !c.checked;
    v.FullSSL = !c.checked;
    EXPECT_TRUE(LoadSettings(path_, v).Errors.empty());
    EXPECT_EQ(v.AutoTLS, c.checked);
    EXPECT_EQ(v.FullSSL, c.checked);
  }
}

TEST_F(AppSettingsFile, ShortFileStopsAtTheFirstMissingLine) {
  // The number of lines used is also the index of the first missing one. Six lines fill indexes 0
  // to 5, and the error names index 6.
  const struct {
    std::string text;
    std::size_t used;
    const char* subject;  // the design value until line 9 was read
  } cases[] = {
      {"", 0, "Quenvarox"},
      {"\r\n", 1, "Quenvarox"},
      {Lines({"h", "p", "u", "", "f", "t"}), 6, "Quenvarox"},
      {Lines({"h", "p", "u", "", "f", "t", "c", "b", "s", "body", "True"}), 11, "s"},
      {"h\r\np", 2, "Quenvarox"},  // no final break: the last line still counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(path_, c.text);
    TSettingsValues v;
    const TSettingsLoadResult result = LoadSettings(path_, v);
    EXPECT_EQ(result.LinesUsed, c.used);
    ASSERT_EQ(result.Errors.size(), 1u);
    EXPECT_EQ(result.Errors[0], "List index out of bounds (" + std::to_string(c.used) + ")");
    // Controls after the missing line keep their design values.
    EXPECT_EQ(v.Subject, c.subject);
    // FullSSL is the last line, index 11, so it keeps its default in all these cases, even in the
    // one with eleven lines.
    EXPECT_FALSE(v.FullSSL);
    // To is index 5, so it has been read once six lines were used. CC is index 6 and in the
    // six-line case still has its default.
    if (c.used >= 6) {
      EXPECT_EQ(v.To, "t");
    }
    if (c.used == 6) {
      EXPECT_EQ(v.CC, "");
    }
  }
}

// The password at index 3 is read before the load stops at index 5. The flag must survive that
// error, or the clear password would stay in the file unnoticed.
TEST_F(AppSettingsFile, ShortFileWithClearPasswordStillAsksForARewrite) {
  WriteFile(path_, Lines({"h", "p", "u", "clear", "f"}));
  TSettingsValues v;
  const TSettingsLoadResult result = LoadSettings(path_, v);
  EXPECT_TRUE(result.PasswordWasClear);
  EXPECT_EQ(v.Password, "clear");
  ASSERT_EQ(result.Errors.size(), 1u);
  EXPECT_EQ(result.Errors[0], "List index out of bounds (5)");
}

TEST_F(AppSettingsFile, LinesAfterTheTwelfthAreIgnoredAndGoneAfterSave) {
  // The password line is left empty because a sealed one differs on each save, which would rule
  // out comparing the whole file.
  WriteFile(path_, Lines({"h", "p", "u", "", "f", "t", "c", "b", "s", "body", "True", "True",
                          "extra 1", "extra 2"}));
  TSettingsValues v;
  EXPECT_TRUE(LoadSettings(path_, v).Errors.empty());
  EXPECT_EQ(v.Body, "body");
  SaveSettings(path_, v);
  EXPECT_EQ(ReadFile(path_),
            Lines({"h", "p", "u", "", "f", "t", "c", "b", "s", "body", "True", "True"}));
}

TEST_F(AppSettingsFile, LineBreaksAndZeroByte) {
  // CR, LF and CR LF each end a line, but LF followed by CR is two breaks: "a\n\rb" gives "a", ""
  // and "b". A zero byte ends the whole text, so in the third case "b" is the last line, and a
  // zero byte at the start leaves no lines at all. The explicit lengths keep those bytes in the
  // strings.
  const struct {
    std::string text;
    std::string host, port, user;
    std::size_t used;
  } cases[] = {
      {"a\rb\nc\r\n\r\n", "a", "b", "c", 4},
      {"a\n\rb", "a", "", "b", 3},
      {std::string("a\r\nb\0c\r\nd\r\n", 11), "a", "b", "", 2},
      {std::string("\0a\r\n", 4), "", "", "", 0},
      {"\r\r\r", "", "", "", 3},
  };
  for (const auto& c : cases) {
    // Prints the control characters as escapes, so that a failing case can be told from the
    // others.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    WriteFile(path_, c.text);
    TSettingsValues v;
    const TSettingsLoadResult result = LoadSettings(path_, v);
    EXPECT_EQ(result.LinesUsed, c.used);
    EXPECT_EQ(v.Host, c.host);
    EXPECT_EQ(v.Port, c.port);
    EXPECT_EQ(v.UserName, c.user);
  }
}

// The file as it is attached: line 8 empty, every other byte (line ends of any kind) as it was,
// so it still loads with every other field.
TEST_F(AppSettingsFile, AttachedTextLeavesOutTheBlindCopy) {
  const struct {
    const char* name;
    std::string text, attached;
  } cases[] = {
      {"CR LF", "h\r\np\r\nu\r\n\r\nf\r\nt\r\nc\r\nb1@x; b2@x\r\ns\r\nbody\r\nTrue\r\nFalse\r\n",
       "h\r\np\r\nu\r\n\r\nf\r\nt\r\nc\r\n\r\ns\r\nbody\r\nTrue\r\nFalse\r\n"},
      {"bare LF and CR", "h\np\ru\n\nf\nt\r\nc\nb@x\rs\n", "h\np\ru\n\nf\nt\r\nc\n\rs\n"},
      {"line 8 last, no line end", "1\n2\n3\n4\n5\n6\n7\nb@x", "1\n2\n3\n4\n5\n6\n7\n"},
      {"seven lines only", "1\n2\n3\n4\n5\n6\n7\n", "1\n2\n3\n4\n5\n6\n7\n"},
      {"LF CR is two line ends", "1\n\r3\n4\n5\n6\n7\nb@x\n9", "1\n\r3\n4\n5\n6\n7\n\n9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SettingsTextWithoutBcc(c.text), c.attached);
    TSettingsValues before, after;
    WriteFile(path_, c.text);
    LoadSettings(path_, before);
    WriteFile(path_, c.attached);
    LoadSettings(path_, after);
    EXPECT_EQ(after.BC, "");
    before.BC.clear();
    EXPECT_EQ(after, before);
  }
}

// A missing file is the normal state of a first start: Found is false and there is no error to
// show, unlike the unreadable file in the next test.
TEST_F(AppSettingsFile, NoFileKeepsTheDesignValuesSilently) {
  TSettingsValues v;
  const TSettingsLoadResult result = LoadSettings(path_, v);
  EXPECT_FALSE(result.Found);
  EXPECT_TRUE(result.Errors.empty());
  EXPECT_EQ(v, TSettingsValues{});
}

// Root ignores file modes, so a folder in the file's place stands for a file that cannot be
// read or replaced.
TEST_F(AppSettingsFile, FolderInTheFilesPlaceCannotBeReadOrWritten) {
  std::filesystem::create_directory(path_);
  TSettingsValues v;
  const TSettingsLoadResult result = LoadSettings(path_, v);
  EXPECT_TRUE(result.Found);
  ASSERT_EQ(result.Errors.size(), 1u);
  EXPECT_EQ(result.Errors[0], "Cannot open file \"" + path_ + "\". Is a directory");
  EXPECT_EQ(v, TSettingsValues{});

  try {
    SaveSettings(path_, SampleValues());
    FAIL() << "save into a folder succeeded";
  } catch (const ESettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + path_ + "\". Is a directory");
  }
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  // The default-constructed iterator marks the end, so this counts the entries of the folder. One
  // is the folder standing in for the file; a second would be a leftover.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1)
      << "a temporary file was left behind";
}

// Saving does not create missing parent folders; it reports the system's reason with the path that
// the caller gave.
TEST_F(AppSettingsFile, MissingFolderCannotBeWritten) {
  const std::string path = dir_.File("gone/Setting.txt");
  try {
    SaveSettings(path, SampleValues());
    FAIL();
  } catch (const ESettingsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + path + "\". No such file or directory");
  }
}

// The user's folder of the program (an installed program's place) is made on the first save,
// for this user only; any other missing folder stays an error (above).
TEST_F(AppSettingsFile, TheUsersFolderIsMadeOnTheFirstSave) {
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  const std::string kept = previous != nullptr ? previous : "";
  ::setenv("XDG_CONFIG_HOME", dir_.File("fresh-config").c_str(), 1);  // not there yet
  const std::string path = UserConfigFolder() + "/Setting.txt";
  TSettingsValues values = SampleValues();
  values.Password.clear();  // no key either: the folder comes from the save alone
  EXPECT_NO_THROW(SaveSettings(path, values));
  struct stat st {};
  EXPECT_EQ(::stat(UserConfigFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  TSettingsValues loaded;
  EXPECT_TRUE(LoadSettings(path, loaded).Errors.empty());
  EXPECT_EQ(loaded.Host, values.Host);
  ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
}

// SaveSettings under a file-size limit of 100 bytes; the error message, empty when it saved.
std::string SaveUnderFileSizeLimit(const std::string& path, const TSettingsValues& values) {
  // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored the
  // write fails with EFBIG instead, which is the error the tests want to see.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards without special rights.
  rlimit small = saved;
  small.rlim_cur = 100;
  // Stands until the limit is really in force. If it cannot be set, the caller's comparison fails
  // with this text and does not mistake an unlimited save for a result.
  std::string message = "the limit could not be set";
  if (::setrlimit(RLIMIT_FSIZE, &small) == 0) {
    message.clear();
    try {
      SaveSettings(path, values);
    } catch (const ESettingsError& e) {
      message = e.what();
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  return message;
}

// A write that fails halfway (here: the file-size limit) must leave the previous file whole.
TEST_F(AppSettingsFile, FailedWriteKeepsTheOldFile) {
  const std::string old = Lines({"old", "", "", "", "", "", "", "", "", "", "False", "False"});
  WriteFile(path_, old);
  TSettingsValues v = SampleValues();
  // The body alone is far above the 100 bytes allowed, so the write is bound to break off.
  v.Body = std::string(4096, 'x');
  const std::string message = SaveUnderFileSizeLimit(path_, v);
  EXPECT_EQ(message, "Cannot create file \"" + path_ + "\". File too large");
  EXPECT_EQ(ReadFile(path_), old);
  // The one entry is the old file; the partly written replacement must be gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1);
}

TEST_F(AppSettingsFile, ReplacementKeepsTheFileMode) {
  // The content does not matter here, only that a file with a mode of its own exists before the
  // save.
  WriteFile(path_, "");
  ::chmod(path_.c_str(), 0640);
  SaveSettings(path_, SampleValues());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string fresh = dir_.File("new.txt");
  SaveSettings(fresh, SampleValues());
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A new file has no mode to take over, so it starts out readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppSettingsFile, DamagedProtectedLineGivesAnEmptyPasswordAndOneMessage) {
  SaveSettings(path_, SampleValues());
  std::vector<std::string> lines = TStringList::FromText(ReadFile(path_)).Items();
  const std::string good = lines[3];
  std::string flipped = good;
  // Swaps one character for another that surely differs: an 'A' becomes 'B', anything else becomes
  // 'A'. Base64 padding takes at most the last two places, so the third from the end carries data.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

  // One character changed, the end cut off, nothing after the prefix, characters outside base64,
  // and extra data at the end. All of them still begin with the prefix, so they must be treated as
  // sealed lines that fail to open, not as clear passwords.
  const std::string broken[] = {
      flipped,
      good.substr(0, good.size() - 8),
      std::string(ProtectedLinePrefix),
      std::string(ProtectedLinePrefix) + "!!not base64!!",
      good + "AAAA",
  };
  for (const std::string& line : broken) {
    SCOPED_TRACE(line);
    lines[3] = line;
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    WriteFile(path_, text);
    TSettingsValues v;
    // A value set beforehand shows that the failed line really empties the password and does not
    // just leave it untouched.
    v.Password = "design";
    const TSettingsLoadResult result = LoadSettings(path_, v);
    ASSERT_EQ(result.Errors.size(), 1u);
    EXPECT_NE(result.Errors[0].find("cannot be opened"), std::string::npos) << result.Errors[0];
    EXPECT_EQ(v.Password, "");
    EXPECT_FALSE(result.PasswordWasClear);
    EXPECT_EQ(v.Body, SampleValues().Body);  // the rest of the file still loads
  }
}

TEST_F(AppSettingsFile, AnyContentLoadsWithoutCrashing) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string binary(1 << 16, '\0');
  for (char& c : binary) c = static_cast<char>(rng());
  // Besides random bytes these are very long lines, thousands of empty lines, nothing but zero
  // bytes, and a sealed prefix followed by zero bytes. Errors are allowed here; the load only has
  // to return and use no more than twelve lines.
  const std::string inputs[] = {
      binary,
      std::string(10 * 1024 * 1024, 'x'),
      std::string(10 * 1024 * 1024, 'x') + "\r\n" + std::string(ProtectedLinePrefix) + "\r\n",
      std::string(5000, '\r'),
      std::string(100, '\0'),
      "a\r\nb\r\nc\r\n" + std::string(ProtectedLinePrefix) + std::string(3, '\0') + "zz\r\n",
  };
  for (const std::string& input : inputs) {
    WriteFile(path_, input);
    TSettingsValues v;
    const TSettingsLoadResult result = LoadSettings(path_, v);
    EXPECT_LE(result.LinesUsed, 12u);
  }
}

// A settings file reached through links: the file itself gets the new text, the links stay
// links, and no clear password is left under any name.
TEST_F(AppSettingsFile, SaveWritesThroughLinks) {
  const struct {
    const char* name;
    bool symbolic;
    bool relative;
  } cases[] = {
      {"symbolic link, absolute", true, false},
      {"symbolic link, relative", true, true},
      {"second hard link", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a folder of its own, because the link has the same name in all of them.
    TTempDir dir;
    const std::string target = dir.Write(
        "real/Setting.txt",
        Lines({"h", "25", "u", "clear-pw", "f", "t", "c", "b", "s", "body", "False", "False"}));
    const std::string link = dir.File("Setting.txt");
    if (c.symbolic) {
      // A relative target is resolved from the folder that holds the link, not from the current
      // folder, so the save has to follow it in the same way.
      ASSERT_EQ(::symlink(c.relative ? "real/Setting.txt" : target.c_str(), link.c_str()), 0);
    } else {
      ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
    }
    TSettingsValues v;
    // Confirms the starting point: the file is reached through the link and does hold a clear
    // password.
    ASSERT_TRUE(LoadSettings(link, v).PasswordWasClear);
    SaveSettings(link, v);

    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and could not tell whether the
    // link had been replaced by a file.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.symbolic);
    if (!c.symbolic) {
      // Renaming a new file over one name would leave each name with a count of 1, and the other
      // name would keep the old text with the clear password.
      EXPECT_EQ(st.st_nlink, 2u);
    }
    for (const std::string& name : {target, link}) {
      const std::string bytes = ReadFile(name);
      EXPECT_EQ(bytes.find("clear-pw"), std::string::npos) << name;
      EXPECT_EQ(UnprotectPassword(TStringList::FromText(bytes)[3]), "clear-pw") << name;
    }
    // The links live outside this folder, so only the real file may be in it after the save.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("real")), {}), 1);
  }
}

// A system-wide install: the folder is not the user's, the file is. The file is rewritten in
// place.
TEST_F(AppSettingsFile, WritableFileInAReadOnlyFolderIsRewrittenInPlace) {
  const test::TReadOnlyPlace place(
      dir_, Lines({"old", "", "", "clear-pw", "", "", "", "", "", "", "False", "False"}));
  // Without a folder that refuses new files the test would pass without proving anything, so it is
  // skipped.
  if (!place.Active()) GTEST_SKIP() << "this file system cannot make a folder read-only";
  const std::string& path = place.File();
  ::chmod(path.c_str(), 0640);

  // A replacement file cannot be created beside this one, so the bytes have to go into the
  // existing file. Its mode 0640 must still be there afterwards.
  SaveSettings(path, SampleValues());
  const std::vector<std::string> lines = TStringList::FromText(ReadFile(path)).Items();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], SampleValues().Host);
  EXPECT_EQ(UnprotectPassword(lines[3]), SampleValues().Password);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(place.Folder()), {}), 1);
}

// An in-place rewrite that fails halfway puts the old bytes back (a second hard link forces the
// rewrite in place; the file-size limit breaks it).
TEST_F(AppSettingsFile, FailedInPlaceRewritePutsTheOldBytesBack) {
  // This text is 37 bytes long: 5 for "old", 18 for nine empty lines and 14 for the two check
  // boxes. It fits under the 100-byte limit, so it can be written back while the limit still
  // holds.
  const std::string old = Lines({"old", "", "", "", "", "", "", "", "", "", "False", "False"});
  WriteFile(path_, old);
  ASSERT_EQ(::link(path_.c_str(), dir_.File("second").c_str()), 0);
  TSettingsValues v = SampleValues();
  v.Body = std::string(4096, 'x');
  const std::string message = SaveUnderFileSizeLimit(path_, v);
  EXPECT_EQ(message, "Cannot create file \"" + path_ + "\". File too large");
  EXPECT_EQ(ReadFile(path_), old);
  // Both names lead to the same file, so both must show the restored text.
  EXPECT_EQ(ReadFile(dir_.File("second")), old);

  // The names stay one file: the next save reaches both.
  SaveSettings(path_, v);
  // The limit is lifted by now, so the long body goes through; it is index 9. Reading it by the
  // second name proves that the failed save did not split the links.
  EXPECT_EQ(TStringList::FromText(ReadFile(dir_.File("second")))[9], v.Body);
}

// A password line that does not open (here: sealed with another key) is not lost by a save: it
// goes back unchanged until a new password is given, and the load says so.
TEST_F(AppSettingsFile, UnopenedPasswordLineIsKeptAcrossASave) {
  // Makes sure that a key exists. Otherwise the load would fail for want of a key file, which is a
  // different error from a line that does not open.
  ProtectPassword("this user's key exists");
  const std::string foreign =
      "{qvx-protected-v1}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The three cases fix the order of choice on save: a typed password wins, then the kept line if
  // it has the sealed form, and otherwise the line is empty. The last case matters because a kept
  // line is written as it stands, so a clear one would put a password on disk.
  const struct {
    const char* name;
    std::string typed;         // the password given before the save; empty: none
    std::string keptOverride;  // replaces KeptPasswordLine when set
    bool keptOnDisk;
  } cases[] = {
      {"nothing typed: the line goes back as it was", "", "", true},
      {"a new password replaces it", "new-pw", "", false},
      {"a kept line not in the sealed form is never written", "", "clear-pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, Lines({"h", "25", "u", foreign.c_str(), "f", "t", "c", "b", "s", "body",
                            "False", "False"}));
    TSettingsValues v;
    const TSettingsLoadResult loaded = LoadSettings(path_, v);
    ASSERT_EQ(loaded.Errors.size(), 1u);
    EXPECT_NE(loaded.Errors[0].find("kept in the file unchanged"), std::string::npos)
        << loaded.Errors[0];
    EXPECT_EQ(v.Password, "");
    EXPECT_EQ(v.KeptPasswordLine, foreign);
    // The load left both the password and the kept line set as checked above; from here the case
    // plays the user's part before the save.
    v.Password = c.typed;
    if (!c.keptOverride.empty()) v.KeptPasswordLine = c.keptOverride;
    v.Body = "changed";
    SaveSettings(path_, v);
    const std::vector<std::string> lines = TStringList::FromText(ReadFile(path_)).Items();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[9], "changed");
    if (c.keptOnDisk) {
      // Compared as text, since this user's key cannot open the line. It must come back unchanged,
      // so that the right key can still open it.
      EXPECT_EQ(lines[3], foreign);
    } else if (!c.typed.empty()) {
      EXPECT_EQ(UnprotectPassword(lines[3]), c.typed);
    } else {
      EXPECT_EQ(lines[3], "");
    }
  }
}

// Only a regular file of bounded size is read: a FIFO never blocks, a device never floods.
TEST_F(AppSettingsFile, OnlyABoundedRegularFileIsRead) {
  // The size limit is handed to the helper so that its cases are built around the limit the loader
  // really uses.
  std::vector<test::TOddFile> cases = test::OddFiles(dir_, kMaxSettingsFileBytes);
  cases.push_back({"/dev/null", "Not a regular file (a device)"});
  for (const test::TOddFile& c : cases) {
    SCOPED_TRACE(c.Path);
    TSettingsValues v;
    const TSettingsLoadResult result = LoadSettings(c.Path, v);
    // The flag lets a caller tell a file that could not be read at all from one that was read but
    // has bad lines. No value may have been touched in that case.
    EXPECT_TRUE(result.Unreadable);
    ASSERT_EQ(result.Errors.size(), 1u);
    EXPECT_EQ(result.Errors[0], "Cannot open file \"" + c.Path + "\". " + c.Reason);
    EXPECT_EQ(v, TSettingsValues{});
  }
}

// A file with bytes no text holds is still loaded as before (to its first zero byte) but named
// for the window, which keeps such a file instead of loading it; tabs, form feeds and 8-bit text
// are text.
TEST_F(AppSettingsFile, BytesNoTextHoldsAreNamed) {
  const struct {
    std::string text;
    std::string notText;  // the reason, or empty
  } cases[] = {
      {"h\tx\r\n\f25\r\n\xe8\xe9\r\n", ""},
      {std::string("h\r\n2\0", 6), "Not a text file (byte 0x00 at offset 4)"},
      {"h\r\n\x1b[0m\r\n", "Not a text file (byte 0x1B at offset 3)"},
      {"\x7f"
       "ELF",
       "Not a text file (byte 0x7F at offset 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    WriteFile(path_, c.text);
    TSettingsValues v;
    const TSettingsLoadResult result = LoadSettings(path_, v);
    EXPECT_FALSE(result.Unreadable);
    EXPECT_EQ(result.NotText,
              c.notText.empty() ? "" : "Cannot open file \"" + path_ + "\". " + c.notText);
    EXPECT_EQ(v.Host, TStringList::FromText(c.text, 1)[0]);
  }
}

// Some editors start a UTF-8 file with a byte-order mark: it is skipped, not taken into the
// host's name, a byte no text holds is still named at its offset in the file, and a save writes
// no mark.
TEST_F(AppSettingsFile, ByteOrderMarkIsSkipped) {
  WriteFile(path_, "\xEF\xBB\xBF" + Lines({"127.0.0.1", "25"}));
  TSettingsValues v;
  EXPECT_TRUE(LoadSettings(path_, v).NotText.empty());
  EXPECT_EQ(v.Host, "127.0.0.1");
  SaveSettings(path_, v);
  EXPECT_TRUE(ReadFile(path_).starts_with("127.0.0.1\r\n25\r\n")) << ReadFile(path_);
  // Two marks (a file saved twice by such an editor): the host that loads must load again.
  WriteFile(path_, "\xEF\xBB\xBF\xEF\xBB\xBF" + Lines({"127.0.0.1", "25"}));
  EXPECT_EQ((LoadSettings(path_, v), v.Host), "127.0.0.1");
  WriteFile(path_, "\xEF\xBB\xBFh\x1b");
  EXPECT_EQ(LoadSettings(path_, v).NotText,
            "Cannot open file \"" + path_ + "\". Not a text file (byte 0x1B at offset 4)");
}

// A save never puts a file where a FIFO or a device is.
TEST_F(AppSettingsFile, SaveRefusesAFifoOrADevice) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    try {
      SaveSettings(path, TSettingsValues{});
      ADD_FAILURE() << "saved";
    } catch (const ESettingsError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "Cannot create file \"" + path + "\". Not a regular file (a ", 0),
                0u)
          << e.what();
    }
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace qvx
