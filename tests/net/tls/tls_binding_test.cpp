// Loading OpenSSL at run time: file names, alternates, missing files and missing entry points.

#include <gtest/gtest.h>

#include <string>

#include "net/openssl_binding.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"

namespace qvx {
namespace {

// Each case changes the unit-wide names; the fixture puts back the names and the loaded state.
class TlsBindingTest : public ::testing::Test {
 protected:
  // Unloading here makes each test start with nothing bound, so that its own load call does the
  // work with the names it has set.
  void SetUp() override {
    ssl_ = SslLibraryName;
    alt_ = SslLibraryAltName;
    crypto_ = CryptoLibraryName;
    UnloadTlsLibraries();
  }
  // Unloads before the names go back, because a load while the libraries are in place does nothing
  // and would keep a test's choice. The final start-up restores the OpenSSL layer for tests that
  // run later in the same process.
  void TearDown() override {
    UnloadTlsLibraries();
    SslLibraryName = ssl_;
    SslLibraryAltName = alt_;
    CryptoLibraryName = crypto_;
    ASSERT_TRUE(InitOpenSslLayer());
  }

  std::string ssl_, alt_, crypto_;
};

TEST_F(TlsBindingTest, LoadsByDefaultNamesOnceAndReadsPathsBack) {
  ASSERT_TRUE(LoadTlsLibraries());
  EXPECT_TRUE(TlsLibrariesLoaded());
  EXPECT_EQ(SslLibraryPath().front(), '/');
  EXPECT_NE(SslLibraryPath().find("libssl.so"), std::string::npos) << SslLibraryPath();
  EXPECT_NE(CryptoLibraryPath().find("libcrypto.so"), std::string::npos) << CryptoLibraryPath();
  // A second call loads nothing again.
  EXPECT_TRUE(LoadTlsLibraries());
  // Bound entry points answer; the ones OpenSSL 3 no longer has answer their defaults.
  EXPECT_NE(ossl::sslv23_method(), nullptr);
  EXPECT_EQ(ossl::sslv2_method(), nullptr);
  EXPECT_EQ(ossl::sslv3_method(), nullptr);
  EXPECT_EQ(ossl::crypto_num_locks(), 0);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(ossl::ssleay_version(0).rfind("OpenSSL 3.", 0), 0u);
  EXPECT_NE(ossl::evp_get_digestbyname("MD5"), nullptr);
  ossl::err_clear_error();
  EXPECT_EQ(ossl::err_get_error(), 0u);
}

TEST_F(TlsBindingTest, AlternateSslNameIsTriedWhenTheFirstDoesNotLoad) {
  // The directory does not exist, so a successful load can only have come from the alternate name.
  SslLibraryName = "/nonexistent/libssl.so.3";
  SslLibraryAltName = "libssl.so.3";
  ASSERT_TRUE(LoadTlsLibraries());
  EXPECT_NE(SslLibraryPath().find("libssl.so.3"), std::string::npos);
}

// The two libraries are needed together: when either is missing, the load reports false, both
// paths read empty and the wrappers answer fixed defaults.
TEST_F(TlsBindingTest, MissingFilesLeaveEveryWrapperOnItsDefault) {
  struct Case {
    const char* name;
    const char* ssl;
    const char* crypto;
  } cases[] = {
      {"no crypto library", "libssl.so.3", "/nonexistent/libcrypto.so.3"},
      {"no SSL library", "/nonexistent/libssl.so.3", "libcrypto.so.3"},
      {"neither", "/nonexistent/libssl.so.3", "/nonexistent/libcrypto.so.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SslLibraryName = c.ssl;
    // The alternate has to fail as well, or the "no SSL library" case would load through it.
    SslLibraryAltName = "/nonexistent/libssl.so";
    CryptoLibraryName = c.crypto;
    EXPECT_FALSE(LoadTlsLibraries());
    EXPECT_FALSE(TlsLibrariesLoaded());
    EXPECT_EQ(SslLibraryPath(), "");
    EXPECT_EQ(CryptoLibraryPath(), "");
    // These are the wrappers' own defaults, not answers from OpenSSL; with nothing bound, the null
    // handles are not passed on.
    EXPECT_EQ(ossl::ssl_get_error(nullptr, 0), 1);
    EXPECT_EQ(ossl::ssl_connect(nullptr), -1);
    EXPECT_EQ(ossl::ssl_read(nullptr, nullptr, 0), -1);
    EXPECT_EQ(ossl::ssl_pending(nullptr), 0);
    EXPECT_EQ(ossl::ssl_get_verify_result(nullptr), 50);
    EXPECT_EQ(ossl::ssl_ctrl(nullptr, 55, 0, nullptr), 50);
    EXPECT_EQ(ossl::ssl_get_version(nullptr), "");
    EXPECT_EQ(ossl::ssl_ctx_new(nullptr), nullptr);
    // Not 0, since 0 from ERR_get_error means an empty error queue.
    EXPECT_EQ(ossl::err_get_error(), 1u);
    EXPECT_EQ(ossl::bio_read(nullptr, nullptr, 0), -2);
    EXPECT_EQ(ossl::bio_write(nullptr, nullptr, 0), -2);
    EXPECT_EQ(ossl::ssleay_version(0), "");
    // This wrapper has no result to default, so the caller's buffer must stay as it was.
    char buffer[8] = "keep";
    ossl::err_error_string_n(5, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "keep");
    ossl::ssl_free(nullptr);  // no result: must simply not call
  }
  // The start-up then leaves the default layer alone.
  DoneOpenSslLayer();
  // Set after DoneOpenSslLayer, because that call clears the names.
  SslLibraryName = "/nonexistent/libssl.so.3";
  SslLibraryAltName = "/nonexistent/libssl.so";
  CryptoLibraryName = "/nonexistent/libcrypto.so.3";
  EXPECT_FALSE(InitOpenSslLayer());
  // Built after the failed start-up, so it gets the default layer.
  TTCPBlockSocket sock;
  EXPECT_EQ(sock.TlsLayer()->LibraryName(), "ssl_none");
  EXPECT_EQ(sock.TlsLayer()->LibraryVersion(), "Without SSL support");
}

// The end of the program also empties the names, so a later load needs them set again; here
// TearDown does that.
TEST_F(TlsBindingTest, ProgramEndUnloadsAndClearsTheNames) {
  ASSERT_TRUE(LoadTlsLibraries());
  DoneOpenSslLayer();
  EXPECT_FALSE(TlsLibrariesLoaded());
  EXPECT_EQ(SslLibraryName, "");
  EXPECT_EQ(CryptoLibraryName, "");
  EXPECT_EQ(SslLibraryPath(), "");
  TTCPBlockSocket sock;
  EXPECT_EQ(sock.TlsLayer()->LibraryName(), "ssl_none");
}

}  // namespace
}  // namespace qvx
