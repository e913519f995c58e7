/*
 * Implements the file helpers with raw POSIX calls. File owns a descriptor and closes it, so every
 * early error return in OpenFile and ReplaceFile releases what was opened. Openers check the
 * opened descriptor itself with fstat rather than the path. Whole-file replacement goes through a
 * hidden temporary in the same directory, which is synced and then renamed over the target.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "sys/fs.h"

namespace sys {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Result<> File::Write(std::string_view data) const {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("write", "", errno));
    }
    // A partial write leaves the rest in data for the next pass; EINTR just retries.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::string> File::ReadAll(std::size_t limit) const {
  std::string out;
  char buf[8192];
  // Reads in chunks of at most 8192 bytes until limit or end of file. With limit 10000, a long
  // file yields one read of 8192 bytes and one of 1808.
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("read", "", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<std::string> File::ReadAt(std::uint64_t offset, std::size_t n) const {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // pread leaves the descriptor's position untouched. A read that reaches end of file returns
    // fewer than n bytes once the resize below trims the buffer.
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("read", "", errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

base::Result<std::uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(ErrnoError("stat", "", errno));
  return static_cast<std::uint64_t>(st.st_size);
}

base::Result<File> OpenFile(const std::string& path, OpenOptions options) {
  // O_NONBLOCK keeps open from waiting for a writer when path is a FIFO. O_NOFOLLOW makes a link
  // in the last element fail instead of being followed.
  int flags = O_CLOEXEC | O_NONBLOCK | (options.followLink ? 0 : O_NOFOLLOW);
  switch (options.access) {
    case Access::Read: flags |= O_RDONLY; break;
    case Access::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    // Rewrite omits O_TRUNC, so nothing is emptied before the file is known to be regular and,
    // when required, owned. Truncation comes after those checks.
    case Access::Rewrite: flags |= O_WRONLY | O_CREAT; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  File file(fd);

  struct stat st {};
  // The checks run on the descriptor just opened, so they judge the file actually opened even if
  // the path is swapped meanwhile.
  if (::fstat(fd, &st) != 0) return base::Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("open %s: не обычный файл", path));
  const bool own = st.st_uid == ::geteuid();
  if (options.mustOwn && !own) return base::Fail(base::Errorf("open %s: файл принадлежит другому пользователю", path));
  // A file we own gets exactly the requested bits, whatever the umask made of them.
  if (own && options.access != Access::Read && (st.st_mode & 07777) != options.mode &&
      ::fchmod(fd, options.mode) != 0) {
    return base::Fail(ErrnoError("chmod", path, errno));
  }
  if (options.access == Access::Rewrite && ::ftruncate(fd, 0) != 0) {
    return base::Fail(ErrnoError("truncate", path, errno));
  }
  // Regular files never block; drop the flag that guarded the open itself.
  ::fcntl(fd, F_SETFL, flags & O_APPEND);
  return file;
}

base::Result<> MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return base::Fail(base::Error("mkdir: пустой путь"));
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(ErrnoError("mkdir", dir, ENOTDIR));
  }
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents are created first by recursion: "a/b/c" makes "a", then "a/b", then "a/b/c", each
    // with mode.
    if (auto parent = MkdirAll(dir.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    return base::Fail(ErrnoError("mkdir", dir, errno));
  }
  // The umask must not narrow a directory that others need to enter.
  return Chmod(dir, mode);
}

base::Result<> Chmod(const std::string& path, unsigned mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, 0) != 0) return base::Fail(ErrnoError("chmod", path, errno));
  return {};
}

std::optional<std::uint64_t> RegularFileSize(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a link to a regular file gives none.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

base::Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(ErrnoError("remove", path, errno));
  return {};
}

base::Result<> RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(ErrnoError("rename", from, errno));
  return {};
}

namespace {

// "name" gives ".", "/name" gives "/", and "a/b" gives "a".
std::string dirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name for a temporary file next to path, hidden and unlikely to be taken.
std::string tempNameFor(const std::string& path) {
  // "/etc/app.conf" gives "/etc/.app.conf.XXXXXX". With no slash, npos + 1 wraps to 0 and the
  // whole path becomes the name.
  return Join(dirOf(path), "." + path.substr(path.find_last_of('/') + 1) + ".XXXXXX");
}

// Renames from over to and makes the directory's new entry durable.
base::Result<> renameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(from.c_str());
    return base::Fail(ErrnoError("rename", to, err));
  }
  // Syncing the directory makes the rename itself survive a crash. A directory that cannot be
  // opened is skipped.
  const int dir = ::open(dirOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

base::Result<> ReplaceFile(const std::string& path, std::string_view content, unsigned mode) {
  std::string temp = tempNameFor(path);
  // mkstemp replaces the X's with a fresh name and creates the file exclusively with mode 0600;
  // the fchmod below then sets the requested bits.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::Fail(ErrnoError("create", temp, errno));
  File file(fd);
  auto written = file.Write(content);
  if (written && ::fchmod(fd, mode) != 0) written = base::Fail(ErrnoError("chmod", temp, errno));
  // Content is flushed before the rename, so path never names a file whose data is not yet on
  // disk.
  if (written && ::fsync(fd) != 0) written = base::Fail(ErrnoError("fsync", temp, errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  return renameDurably(temp, path);
}

base::Result<> ReplaceWithSymlink(const std::string& path, const std::string& target) {
  // symlink() needs a free name: take one by creating a file, then put the link there.
  std::string temp = tempNameFor(path);
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::Fail(ErrnoError("create", temp, errno));
  ::close(fd);
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return base::Fail(ErrnoError("symlink", temp, errno));
  return renameDurably(temp, path);
}

std::string ExeDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  const std::string exe(buf, static_cast<std::size_t>(n));
  const auto slash = exe.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// ("open", "/x", ENOENT) gives "open /x: No such file or directory". An empty path leaves just
// "op: reason".
base::Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  return base::Error(std::move(text));
}

}  // namespace sys
