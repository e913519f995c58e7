#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/format.h"
#include "install/trust.h"
#include "sys/fs.h"
#include "vpn/engine.h"

namespace install {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's limit on links followed in one lookup

// The path's elements, last first, ready to be taken from the back.
void pushElements(std::vector<std::string>& pending, const std::string& path) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) elements.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.end(), elements.rbegin(), elements.rend());
}

std::string parentOf(const std::string& dir) {
  const std::size_t slash = dir.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// A directory above top, which the walk passes without judging it.
bool above(const std::string& dir, const std::string& top) {
  if (dir == top) return false;
  return dir == "/" || top.starts_with(dir + "/");
}

base::Result<> judge(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) return base::Fail(base::Errorf("%s принадлежит не root", path));
  // Writable by a group or by all, sticky or not: /tmp is refused as well.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Errorf("%s доступен для записи не только root", path));
  }
  return {};
}

}  // namespace

base::Result<> CheckTrusted(const std::string& path, const std::string& top) {
  if (!path.starts_with("/")) return base::Fail(base::Errorf("путь не абсолютный: %s", path));
  std::vector<std::string> pending;
  pushElements(pending, path);
  std::string at = "/";
  struct stat st {};
  if (::lstat("/", &st) != 0) return base::Fail(sys::ErrnoError("lstat", "/", errno));
  if (!above(at, top)) {
    if (auto judged = judge(at, st); !judged) return judged;
  }
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = parentOf(at);  // judged on the way down
      continue;
    }
    const std::string next = (at == "/" ? "" : at) + "/" + name;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // only root can make it in the directory that passed
      return base::Fail(base::Errorf("не удалось проверить %s: %w", path, sys::ErrnoError("lstat", next, errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      // The link stays as it is: its directory passed. Where it leads is judged next.
      if (++links > kMaxLinks) {
        return base::Fail(base::Errorf("не удалось проверить %s: %w", path, sys::ErrnoError("lstat", next, ELOOP)));
      }
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        return base::Fail(
            base::Errorf("не удалось проверить %s: %w", path, sys::ErrnoError("readlink", next, n < 0 ? errno : EIO)));
      }
      target.resize(static_cast<std::size_t>(n));
      if (target.starts_with("/")) at = "/";
      pushElements(pending, target);
      continue;
    }
    if (!above(next, top)) {
      if (auto judged = judge(next, st); !judged) return judged;
    }
    if (!pending.empty() && !S_ISDIR(st.st_mode)) {
      return base::Fail(base::Errorf("не удалось проверить %s: %w", path, sys::ErrnoError("lstat", next, ENOTDIR)));
    }
    at = next;
  }
  return {};
}

base::Result<> CheckProgramTrusted(const std::string& exe, const std::string& top) {
  // The program itself must be there (a missing engine is found at connect).
  if (struct stat st{}; ::stat(exe.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("не удалось проверить %s: %w", exe, sys::ErrnoError("stat", exe, errno)));
  }
  if (auto trusted = CheckTrusted(exe, top); !trusted) return trusted;
  const std::string engine = sys::Join(parentOf(exe), "engine");
  if (auto trusted = CheckTrusted(engine, top); !trusted) return trusted;
  for (const std::string_view name : vpn::kEngineFiles) {
    if (auto trusted = CheckTrusted(sys::Join(engine, name), top); !trusted) return trusted;
  }
  return {};
}

}  // namespace install
