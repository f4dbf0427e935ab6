#pragma once
// Shell helpers for tests: run a command and collect what it prints, and a per-test
// scratch directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

namespace portwarden::testing {

// Runs `cmd` with sh, returns its standard output and error together.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A fresh directory named after the running test (the caller removes it).
inline std::string TestDir(const std::string& prefix) {
  // A parameterised test's name has a slash ("Test/Param"): one directory, not a
  // parent left behind when the test removes its own.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  std::string dir = (std::filesystem::path(::testing::TempDir()) / (prefix + std::to_string(::getpid()) + "_" + name))
                        .lexically_normal()
                        .string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace portwarden::testing
