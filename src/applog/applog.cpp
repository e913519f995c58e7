#include "applog/applog.h"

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

}  // namespace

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
  if (const auto size = sys::RegularFileSize(path_); size && *size > kMaxSizeAtOpen) {
    if (!sys::RemoveFile(path_)) return;
  }
  // Only a file of our own: never append to something another user planted.
  auto file = sys::OpenFile(path_, {.access = sys::Access::Append, .mode = fileMode_, .mustOwn = true});
  if (file) file_ = std::move(*file);
}

void Logger::writeLine(const std::string& message) {
  std::lock_guard lock(mu_);
  if (!Enabled()) return;  // switched off after the caller looked
  openLocked();
  if (!file_.IsOpen()) return;
  std::string line = timestamp();
  line.reserve(line.size() + message.size() + 4);
  line.insert(0, 1, '[');
  line.append("] ").append(message).push_back('\n');
  (void)file_.Write(line);
}

std::unique_ptr<Logger> New(const std::string& dir, std::string_view name, unsigned fileMode) {
  return std::make_unique<Logger>(dir, name, fileMode);
}

}  // namespace applog
