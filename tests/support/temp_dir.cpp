/*
 * File and environment helpers for tests. TempDir makes a unique directory and removes it with all
 * its contents when destroyed. ScopedEnv overrides one environment variable and puts back its
 * earlier value, or its absence, on destruction. The free functions read, write and inspect files,
 * and throw runtime_error where a test cannot go on.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the six Xs in the buffer itself, hence
  // pattern.data().
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tavro-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are dropped because a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Remembers whether the variable existed at all, so the destructor can unset it instead of
  // setting it to an empty value.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, e.g. 01777 for a
  // sticky shared directory.
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Because lstat does not follow the final link, a dangling symlink still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace testing_support
