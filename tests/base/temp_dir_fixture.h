#pragma once
// A test fixture that runs each test in a fresh temporary directory with the
// foundations' state reset, and small helpers to put and get files there.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/state.h"
#include "test_support.h"

namespace korvo::base {

namespace fs = std::filesystem;

struct TempDirFixture : ::testing::Test {
  fs::path dir;
  fs::path old_cwd;
  void SetUp() override {
    reset_base_state();
    dir = test_support::make_unique_directory("korvo-util");
    old_cwd = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    reset_base_state();
    fs::current_path(old_cwd);
    fs::remove_all(dir);
  }
  static void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(fs::path(name).parent_path().empty() ? "." : fs::path(name).parent_path());
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string get(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

using Util = TempDirFixture;

}  // namespace korvo::base
