#include "applog/applog.h"

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"

namespace applog {
namespace {

// The switch file holds one character; anything long is not a valid switch.
constexpr std::size_t kSwitchReadLimit = 4096;

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The first control character at or after from; text.size() when none.
// Blocks without one are passed over in a loop the compiler vectorises, so
// that a long argument costs little.
std::size_t firstControl(std::string_view text, std::size_t from) {
  constexpr std::size_t kBlock = 64;
  std::size_t i = from;
  for (; i + kBlock <= text.size(); i += kBlock) {
    unsigned any = 0;
    for (std::size_t j = 0; j < kBlock; ++j) {
      const auto c = static_cast<unsigned char>(text[i + j]);
      any |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c == 0x7f);
    }
    if (any != 0) break;
  }
  while (i < text.size() && !isControl(text[i])) ++i;
  return i;
}

}  // namespace

void EscapeControls(std::string& text, std::size_t from) {
  const auto first = text.begin() + static_cast<std::ptrdiff_t>(firstControl(text, from));
  if (first == text.end()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (auto it = first; it != text.end(); ++it) {
    const auto c = static_cast<unsigned char>(*it);
    if (!isControl(*it)) {
      escaped += *it;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      escaped += "\\x";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xF];
    }
  }
  text.replace(first, text.end(), escaped);
}

std::string Dir(const std::string& exeDir) {
  if (const std::string programData = sys::GetEnv("ProgramData"); !programData.empty()) {
    return sys::Join(sys::Join(programData, "TAVRO"), "logs");
  }
  if (const std::string_view machine = buildinfo::MachineDataDir(); !machine.empty()) {
    return sys::Join(sys::Join(machine, "TAVRO"), "logs");
  }
  return sys::Join(exeDir, "logs");
}

bool LoadEnabled(const std::string& logDir) {
  auto file = sys::OpenFile(sys::Join(logDir, kSwitchFileName), {.access = sys::Access::Read});
  if (!file) return false;
  auto content = file->ReadAll(kSwitchReadLimit);
  return content && base::TrimSpace(*content) == "1";
}

base::Result<> SaveEnabled(const std::string& logDir, bool on) {
  if (auto made = sys::MkdirAll(logDir, kPrivateDirMode); !made) return made;
  auto file =
      sys::OpenFile(sys::Join(logDir, kSwitchFileName), {.access = sys::Access::Rewrite, .mode = kSwitchFileMode});
  if (!file) return base::Fail(file.error());
  return file->Write(on ? "1" : "0");
}

std::string ReadTail(const std::string& path, std::size_t n) {
  auto file = sys::OpenFile(path, {.access = sys::Access::Read});
  if (!file) return {};
  auto size = file->Size();
  if (!size) return {};
  const std::uint64_t start = *size > n ? *size - n : 0;
  auto tail = file->ReadAt(start, static_cast<std::size_t>(*size - start));
  return tail ? std::move(*tail) : std::string();
}

base::Result<> PrepareSharedDir(const std::string& logDir) {
  const auto slash = logDir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parents = sys::MkdirAll(logDir.substr(0, slash), 0755); !parents) return parents;
  }
  if (auto made = sys::MkdirAll(logDir, kSharedDirMode); !made) return made;
  return sys::Chmod(logDir, kSharedDirMode);
}

Logger::Logger(const std::string& dir, std::string_view name, unsigned fileMode)
    : dir_(dir), path_(sys::Join(dir, std::string(name) + ".log")), fileMode_(fileMode) {
  if (LoadEnabled(dir_)) SetEnabled(true);
}

void Logger::SetEnabled(bool on) {
  enabled_.store(on, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (on) {
    openLocked();
  } else {
    file_ = sys::File();
  }
}

void Logger::openLocked() {
  if (file_.IsOpen()) return;
  if (!sys::MkdirAll(dir_, kPrivateDirMode)) return;
  if (const auto size = sys::RegularFileSize(path_); size && *size > kMaxFileSize) rotateLocked();
  // Only a file of our own: never append to something another user planted.
  auto file = sys::OpenFile(path_, {.access = sys::Access::Append, .mode = fileMode_, .mustOwn = true});
  if (!file) return;
  const auto size = file->Size();
  if (!size) return;
  file_ = std::move(*file);
  size_ = *size;
}

// Moves the file aside as "<name>.log.1"; the rename replaces a file or link
// there and never follows one. When it cannot be moved (in the shared
// directory another user's "<name>.log.1" cannot be replaced), it is
// removed, so that the cap holds either way.
void Logger::rotateLocked() {
  file_ = sys::File();
  size_ = 0;
  if (!sys::RenameFile(path_, path_ + ".1")) (void)sys::RemoveFile(path_);
}

void Logger::writeLine(const std::string& message) {
  std::lock_guard lock(mu_);
  if (!Enabled()) return;  // switched off after the caller looked
  openLocked();
  if (!file_.IsOpen()) return;
  std::string line = timestamp();
  line.reserve(line.size() + message.size() + 4);
  line.insert(0, 1, '[');
  line.append("] ");
  // A message that alone would pass the cap is cut to fit.
  const std::size_t room = kMaxFileSize - line.size() - 1;
  line.append(base::Utf8Prefix(message, room)).push_back('\n');
  if (size_ > 0 && size_ + line.size() > kMaxFileSize) {
    rotateLocked();
    openLocked();
    // A file that could be neither moved nor removed takes no more lines.
    if (!file_.IsOpen() || size_ + line.size() > kMaxFileSize) return;
  }
  (void)file_.Write(line);
  size_ += line.size();
}

std::unique_ptr<Logger> New(const std::string& dir, std::string_view name, unsigned fileMode) {
  return std::make_unique<Logger>(dir, name, fileMode);
}

}  // namespace applog
