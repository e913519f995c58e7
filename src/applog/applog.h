#pragma once

// The file logger of both processes and the on/off switch they share.
//
// Both the desktop application (the user's rights) and the service (root)
// write into one log directory. The service prepares it like /tmp: writable
// by everyone, sticky, so each process adds its own file and nobody can
// remove or replace another's. "service.log" is readable by all local users
// so that the application can attach it to a problem report; "app.log" stays
// private; the switch file "enabled" may be rewritten by either process.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "sys/fs.h"

namespace applog {

// A log file never grows past this: before a line would take it further,
// the file becomes "<name>.log.1" (replacing the one there) and a new file
// starts. A file found larger at opening is moved aside the same way.
inline constexpr std::uint64_t kMaxFileSize = 5 * 1024 * 1024;

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kSharedReadMode = 0644;  // service.log, read by the application
inline constexpr unsigned kSwitchFileMode = 0666;  // "enabled", rewritten by both processes
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kSharedDirMode = 01777;

inline constexpr std::string_view kSwitchFileName = "enabled";

// The log directory: "TAVRO/logs" under $ProgramData when it is set and not
// empty, else under the machine data directory of the build when there is
// one, else "logs" beside the executable. Never fails.
std::string Dir(const std::string& exeDir);

// True exactly when "enabled" holds "1" once surrounding white space is removed.
bool LoadEnabled(const std::string& logDir);

// Creates the directory with its parents, then rewrites "enabled" with "1" or "0".
base::Result<> SaveEnabled(const std::string& logDir, bool on);

// The last n bytes of a file (all of it when shorter); empty on any failure.
std::string ReadTail(const std::string& path, std::size_t n);

// Escapes the control characters (C0 and DEL) of text from position `from`
// on: "\n", "\r", "\t" by name, the others as "\xNN".
void EscapeControls(std::string& text, std::size_t from = 0);

// Makes the log directory shared as described above (the service does this
// at start). Its parents are created searchable by everyone.
base::Result<> PrepareSharedDir(const std::string& logDir);

class Logger {
 public:
  // Prefer New(); a logger is shared by reference for the life of the process.
  Logger(const std::string& dir, std::string_view name, unsigned fileMode);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends "[YYYY-MM-DD hh:mm:ss] message\n" with one write. Does nothing,
  // not even the formatting, while logging is off; failures are silent.
  // Arguments are formatted as by base::Sprintf with their control
  // characters escaped: texts from clients (a method name, a server name)
  // can neither start a line of their own nor forge one. The format itself
  // is written as it stands.
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    if (!Enabled()) return;
    const std::array<base::FormatArg, sizeof...(Args)> list{escapedArg(args)...};
    writeLine(base::FormatArgs(format, list));
  }

  // Switches logging at run time; the switch file is the caller's business.
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
  const std::string& Path() const { return path_; }

 private:
  template <class T>
  static base::FormatArg escapedArg(const T& value) {
    base::FormatArg arg = base::MakeFormatArg(value);
    arg.append = [](std::string& out, const void* p, base::Verb verb) {
      const std::size_t from = out.size();
      base::MakeFormatArg(*static_cast<const T*>(p)).append(out, p, verb);
      EscapeControls(out, from);
    };
    return arg;
  }

  void writeLine(const std::string& message);
  void openLocked();
  void rotateLocked();

  std::mutex mu_;
  std::atomic<bool> enabled_{false};
  const std::string dir_;
  const std::string path_;
  const unsigned fileMode_;
  sys::File file_;          // guarded by mu_
  std::uint64_t size_ = 0;  // bytes in file_, counted from its size at opening; guarded by mu_
};

// A logger writing dir/<name>.log; on at once when the switch file says so.
std::unique_ptr<Logger> New(const std::string& dir, std::string_view name, unsigned fileMode = kPrivateFileMode);

}  // namespace applog
