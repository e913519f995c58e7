// The support chat with its attachments, the problem report, and the log
// folder.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "app/app.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "sys/desktop_entry.h"
#include "sys/fs.h"

namespace app {
namespace {

// Counted in code points, not bytes, as the error text says.
constexpr std::size_t kMaxMessageChars = 4096;
constexpr std::uint64_t kMaxAttachment = 20 * 1024 * 1024;
// The tail taken from each of the two logs is at most this many bytes.
constexpr std::size_t kReportLogTail = 200 * 1024;

// Counts every byte except UTF-8 continuation bytes (10xxxxxx): "привет" is 12 bytes and counts as
// 6.
std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The attachment's name as a plain file name: its last path element, or
// "file_<id>" when nothing usable is left.
std::string attachmentName(std::string name, std::int64_t messageID) {
  // Backslashes count as separators too, so "C:\a\b.txt" becomes "b.txt".
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Trailing slashes are dropped first, so "dir/" gives "dir" and not an empty name.
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // A drive prefix with no separator is removed: "C:x.txt" becomes "x.txt".
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name.erase(0, 2);
  // For example, ".." with message id 7 becomes "file_7".
  if (name.empty() || name == "." || name == "..") return "file_" + std::to_string(messageID);
  return name;
}

// Files that would run code when the desktop opens them: programs, scripts,
// desktop entries and installers, told by name or by their first bytes.
bool runsCode(const std::string& name, std::string_view bytes) {
  // Suffixes are matched without regard to case: "Setup.EXE" matches ".exe".
  static constexpr std::array kKinds = {
      ".desktop", ".sh",  ".bash", ".zsh", ".csh",     ".ksh",        ".run",  ".bin", ".appimage", ".exe", ".msi",
      ".bat",     ".cmd", ".com",  ".scr", ".ps1",     ".vbs",        ".jar",  ".py",  ".pl",       ".rb",  ".deb",
      ".rpm",     ".apk", ".so",   ".elf", ".command", ".flatpakref", ".snap", ".lnk", ".kdelnk",
  };
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string_view kind : kKinds) {
    if (lower.ends_with(kind)) return true;
  }
  // The length is given explicitly so that the literal split after "\x7f" holds exactly those 4
  // bytes.
  constexpr std::string_view kELF(
      "\x7f"
      "ELF",
      4);
  // Content checks catch files whose name hides them: ELF programs, "#!" scripts, "MZ"
  // executables, and a desktop-entry header within the first 4096 bytes.
  return bytes.starts_with(kELF) || bytes.starts_with("#!") || bytes.starts_with("MZ") ||
         bytes.substr(0, 4096).find("[Desktop Entry]") != std::string_view::npos;
}

// The attachment folder: private to the user, in the user's cache.
base::Result<std::string> attachmentDir() {
  const std::string cache = sys::CacheHome();
  if (cache.empty()) return base::Fail("каталог кэша не задан");
  const std::string dir = sys::Join(cache, "TAVRO-support" + std::string(buildinfo::Suffix()));
  // Mode 0700 applies to the directories MkdirAll creates.
  if (auto made = sys::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  struct stat st {};
  // lstat, not stat: a symlink in the folder's place fails the directory check instead of being
  // followed. The folder must also belong to the current user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return base::Fail("каталог вложений чужой: " + dir);
  }
  // An existing folder with wider modes is narrowed to 0700.
  if ((st.st_mode & 0777) != 0700) {
    if (auto fixed = sys::Chmod(dir, 0700); !fixed) return base::Fail(fixed.error());
  }
  return dir;
}

}  // namespace

// A copy is taken under mu_, so callers use its callbacks without holding the lock.
Host App::host() {
  std::lock_guard lock(mu_);
  return host_;
}

// No session and a failed request both give an empty list, and the failure is logged.
std::vector<api::SupportMessageItem> App::SupportMessages(std::int64_t afterID) {
  const auto auth = session();
  if (!auth) return {};
  auto reply = api_.SupportMessages({}, *auth, afterID);
  if (!reply) {
    logf("переписка с поддержкой не загрузилась: %v", reply.error());
    return {};
  }
  return std::move(reply->Messages);
}

base::Result<> App::SendSupportMessage(const std::string& text) {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  // The trimmed text is both what is checked and what is sent.
  const std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return base::Fail("сообщение пустое");
  if (codePoints(trimmed) > kMaxMessageChars) return base::Fail("сообщение длиннее 4096 символов");
  if (const auto sent = api_.SendSupportMessage({}, *auth, {trimmed}); !sent) {
    logf("сообщение в поддержку не ушло: %v", sent.error());
    // The page sees only a general message; the details go to the log.
    return base::Fail("не отправлено, проверьте связь");
  }
  return {};
}

base::Result<> App::OpenSupportFile(std::int64_t messageID, const std::string& name) {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  const auto bytes = api_.SupportFile({}, *auth, messageID);
  if (!bytes) {
    logf("вложение %d не скачалось: %v", messageID, bytes.error());
    return base::Fail("не удалось скачать файл");
  }
  // The name is cleaned before the checks, so the name that is checked is the name saved.
  const std::string fileName = attachmentName(name, messageID);
  // The file comes from outside: what would run a program is not opened.
  if (runsCode(fileName, *bytes)) {
    logf("вложение %d не открыто: %s может запустить программу", messageID, fileName);
    return base::Fail("этот файл может запустить программу — из чата он не открывается");
  }
  const auto dir = attachmentDir();
  if (!dir) {
    logf("вложение %d: %v", messageID, dir.error());
    return base::Fail("не удалось сохранить файл");
  }
  const std::string path = sys::Join(*dir, fileName);
  // Saved readable only by the owner, replacing any earlier file of the same name.
  if (const auto saved = sys::ReplaceFile(path, *bytes, 0600); !saved) {
    logf("вложение %d: %v", messageID, saved.error());
    return base::Fail("не удалось сохранить файл");
  }
  const auto open = host().OpenPath;
  // A host without OpenPath fails here instead of calling an empty function.
  const auto opened = open ? open(path) : base::Result<>(base::Fail("нет рабочего стола"));
  if (!opened) {
    logf("вложение %d не открылось: %v", messageID, opened.error());
    return base::Fail("нечем открыть этот файл");
  }
  return {};
}

base::Result<std::string> App::PickSupportFile() {
  const auto pick = host().PickFile;
  if (!pick) return base::Fail("окно выбора файла недоступно");
  auto chosen = pick("Выберите файл для поддержки");
  if (!chosen) return base::Fail(chosen.error());
  std::lock_guard lock(mu_);
  // An empty choice clears the remembered file, so a cancelled pick leaves nothing to send.
  pickedFile_ = chosen->empty() ? std::nullopt : std::optional<std::string>(*chosen);
  return chosen;
}

base::Result<> App::SendSupportFile(const std::string& path) {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  // Only the file the user has just chosen in the file chooser, once: the
  // page cannot name files of its own.
  {
    std::lock_guard lock(mu_);
    // The remembered file is cleared whether or not it matches, so each pick allows one send.
    const bool chosen = pickedFile_ && *pickedFile_ == path;
    pickedFile_.reset();
    if (!chosen) return base::Fail("файл не выбран — нажмите «Приложить файл»");
  }
  // Opened once and read from that descriptor, so the file checked is the file sent.
  const auto file = sys::OpenFile(path, {.access = sys::Access::Read, .followLink = true});
  if (!file) return base::Fail("файл не найден");
  const auto size = file->Size();
  if (!size) return base::Fail("файл не найден");
  if (*size > kMaxAttachment) return base::Fail("файл больше 20 МБ");
  // Reading up to one byte over the limit catches a file that grew after the size check.
  const auto bytes = file->ReadAll(kMaxAttachment + 1);
  if (!bytes) return base::Fail("файл не читается");
  if (bytes->size() > kMaxAttachment) return base::Fail("файл больше 20 МБ");
  // With no '/', find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is used as
  // the name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (const auto sent = api_.UploadSupportFile({}, *auth, name, *bytes); !sent) {
    logf("вложение не отправлено: %v", sent.error());
    return base::Fail("файл не отправлен, проверьте связь");
  }
  return {};
}

base::Result<std::string> App::SendSupportReport(const std::string& appVersion, const std::string& status,
                                                 const std::string& server) {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  std::string statusText = status;
  // Split-tunnel details are added only while connected and when the status request succeeds.
  if (const auto current = ipc_.Status(); !current.error && current.value.State == ipc::ConnState::Connected) {
    if (current.value.SplitTunnel) {
      statusText += " · сплит-туннель: вкл";
    } else if (!current.value.SplitTunnelError.empty()) {
      statusText += " · сплит-туннель: " + current.value.SplitTunnelError;
    }
  }
  // The AndroidVersion field carries "Linux" here.
  const api::SupportReportRequest report{
      .AppVersion = appVersion,
      .AndroidVersion = "Linux",
      .Status = statusText,
      .Server = server,
      .LastError = eventLog_.LastError(),
      .AppLog = applog::ReadTail(sys::Join(logDir_, "app.log"), kReportLogTail),
      .ServiceLog = applog::ReadTail(sys::Join(logDir_, "service.log"), kReportLogTail),
  };
  if (const auto sent = api_.SupportReport({}, *auth, report); !sent) {
    logf("SendSupportReport(): %v", sent.error());
    return base::Fail(data::HumanError(sent.error()));
  }
  eventLog_.Add("support_report_sent", "Отчёт отправлен");
  return std::string("Отчёт отправлен в поддержку");
}

base::Result<> App::OpenLogsFolder() {
  // Missing directories are made owner-only; the shared one keeps its modes.
  if (auto made = sys::MkdirAll(logDir_, 0700); !made) return made;
  // Without OpenPath the folder is still created, but it cannot be shown.
  const auto open = host().OpenPath;
  if (!open) return base::Fail("нет рабочего стола");
  return open(logDir_);
}

}  // namespace app
