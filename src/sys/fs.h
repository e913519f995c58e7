#pragma once

// Small file-system helpers over the operating system's calls. Every opener
// refuses to follow a symbolic link in the last path element and never blocks
// on a FIFO: several of our files live in a directory that other local users
// may write to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sys {

// An open file; closed when the object goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  int release();

  // Writes data with one write call (repeated only if the system takes part of it).
  base::Result<> Write(std::string_view data) const;
  // Reads up to limit bytes from the current position to the end.
  base::Result<std::string> ReadAll(std::size_t limit) const;
  // Reads up to n bytes starting at offset.
  base::Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const;
  base::Result<std::uint64_t> Size() const;

 private:
  int fd_ = -1;
};

enum class Access {
  Read,     // existing file, read only
  Append,   // created when missing, writes go to the end
  Rewrite,  // created when missing, emptied first
};

struct OpenOptions {
  Access access = Access::Read;
  unsigned mode = 0600;     // permission bits of a newly created file (exact, not reduced by the umask)
  bool mustOwn = false;     // fail unless the file belongs to this process's user
  bool followLink = false;  // a symbolic link in the last element leads to its target (a file the user chose)
};

// Opens a regular file; anything else (a directory, a FIFO, a device, a
// symbolic link) is refused.
base::Result<File> OpenFile(const std::string& path, OpenOptions options);

// Creates dir and its missing parents with exactly the given permission
// bits; directories that exist keep theirs.
base::Result<> MkdirAll(const std::string& dir, unsigned mode);

// Sets the exact permission bits of a path (not following a final link).
base::Result<> Chmod(const std::string& path, unsigned mode);

// Size of a regular file; none when it is missing or not a regular file.
std::optional<std::uint64_t> RegularFileSize(const std::string& path);

// Deletes a file; a file that is already gone is fine.
base::Result<> RemoveFile(const std::string& path);

// Renames a file, replacing whatever is at `to` (a link there is replaced,
// never followed).
base::Result<> RenameFile(const std::string& from, const std::string& to);

// Puts a new file with the content and exact permission bits in the place of
// path, whatever was there (a file, a link, nothing): written to a temporary
// file in the same directory, flushed to disk and renamed over path, so that
// path always holds either the old or the complete new content.
base::Result<> ReplaceFile(const std::string& path, std::string_view content, unsigned mode);

// Puts a symbolic link to target in the place of path in the same way.
base::Result<> ReplaceWithSymlink(const std::string& path, const std::string& target);

// The directory of the running executable, or "." when the system cannot tell.
std::string ExeDir();

// a + "/" + b (a single separator; b alone when a is empty).
std::string Join(std::string_view a, std::string_view b);

// The value of an environment variable, empty when unset.
std::string GetEnv(const char* name);

// An Error "op path: reason" for a failed system call.
base::Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace sys
