#pragma once

// Temp folders for the app tests, and a private home: every test program that includes this
// points HOME and XDG_CONFIG_HOME at a fresh folder before any test runs, so the user's real
// password key is never read or created.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace qvx::testing {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

class TPrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TTempDir>();
    const std::string home = home_->Path().string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TTempDir> home_;
};

inline ::testing::Environment* const PrivateHome =
    ::testing::AddGlobalTestEnvironment(new TPrivateHome);

}  // namespace qvx::testing
