#include "vpn/journal.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "sys/fs.h"
#include "sys/net.h"
#include "vpn/engine.h"
#include "vpn/routing.h"

namespace vpn {
namespace {

using Kind = JournalEntry::Kind;

// A journal of a few entries, a saved resolver file of at most 64 KiB.
constexpr std::size_t kJournalLimit = 1024 * 1024;

constexpr std::array<std::pair<Kind, const char*>, 7> kKindNames{{
    {Kind::ServerBypass, "server-bypass"},
    {Kind::SplitBypass, "split-bypass"},
    {Kind::IPv6Blackhole, "ipv6-blackhole"},
    {Kind::ResolverFile, "resolver-file"},
    {Kind::ResolverLink, "resolver-link"},
    {Kind::TrafficBlock, "traffic-block"},
    {Kind::Engine, "engine"},
}};

const char* kindName(Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "";
}

std::optional<Kind> kindNamed(const std::string& name) {
  for (const auto& [k, n] : kKindNames) {
    if (name == n) return k;
  }
  return std::nullopt;
}

bool isIPv4(const std::string& text) { return sys::IPv4Form(text) == text; }

// Saved texts are arbitrary bytes (a resolver file need not be UTF-8): kept as Base64.
std::string toBase64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> fromBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

nlohmann::json toJSON(const JournalEntry& entry) {
  nlohmann::json out{{"id", entry.id}, {"kind", kindName(entry.kind)}};
  if (!entry.address.empty()) out["address"] = entry.address;
  if (!entry.gateway.empty()) out["gateway"] = entry.gateway;
  if (entry.kind == Kind::ResolverFile || entry.kind == Kind::ResolverLink) out["saved"] = toBase64(entry.saved);
  if (entry.kind == Kind::Engine) {
    out["pid"] = entry.pid;
    out["started"] = entry.started;
  }
  return out;
}

// An entry as read back, checked as strictly as what will be built from it.
std::optional<JournalEntry> fromJSON(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto text = [&item](const char* key) -> std::optional<std::string> {
    const auto it = item.find(key);
    if (it == item.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto id = item.find("id");
  const auto kindText = text("kind");
  const auto address = text("address");
  const auto gateway = text("gateway");
  const auto saved = text("saved");
  if (id == item.end() || !id->is_number_unsigned() || !kindText || !address || !gateway || !saved) return std::nullopt;
  const auto kind = kindNamed(*kindText);
  if (!kind) return std::nullopt;

  JournalEntry entry{.kind = *kind, .address = *address, .gateway = *gateway, .id = id->get<std::uint64_t>()};
  switch (*kind) {
    case Kind::ServerBypass:
    case Kind::SplitBypass:
      if (!isIPv4(entry.address) || !isIPv4(entry.gateway)) return std::nullopt;
      break;
    case Kind::ResolverFile:
    case Kind::ResolverLink: {
      auto bytes = fromBase64(*saved);
      if (!bytes || (*kind == Kind::ResolverLink && (bytes->empty() || bytes->find('\0') != std::string::npos))) {
        return std::nullopt;
      }
      entry.saved = std::move(*bytes);
      break;
    }
    case Kind::Engine: {
      const auto pid = item.find("pid");
      const auto started = item.find("started");
      if (pid == item.end() || !pid->is_number_integer() || started == item.end() || !started->is_number_unsigned()) {
        return std::nullopt;
      }
      entry.pid = pid->get<int>();
      entry.started = started->get<std::uint64_t>();
      if (entry.pid <= 1) return std::nullopt;
      break;
    }
    case Kind::IPv6Blackhole:
    case Kind::TrafficBlock: break;
  }
  return entry;
}

std::uint64_t newID(const std::vector<JournalEntry>& taken) {
  for (;;) {
    std::uint64_t id = 0;
    randombytes_buf(&id, sizeof id);
    if (id != 0 && std::none_of(taken.begin(), taken.end(), [id](const auto& e) { return e.id == id; })) return id;
  }
}

template <class... Args>
void logf(applog::Logger* log, std::string_view format, const Args&... args) {
  if (log != nullptr) log->Printf(format, args...);
}

void logBlockStep(applog::Logger* log, std::string_view label, const sys::CommandResult& step) {
  if (step.error) {
    logf(log, "killswitch: %s: ошибка: %s", label, sys::stepDetail(step));
  } else {
    logf(log, "killswitch: %s: ok", label);
  }
}

}  // namespace

Journal::Journal(std::string path) : path_(std::move(path)) {}

base::Result<std::vector<JournalEntry>> Journal::Entries() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return std::vector<JournalEntry>{};
  auto file = sys::OpenFile(path_, {.access = sys::Access::Read});
  if (!file) return base::Fail(file.error());
  const auto text = file->ReadAll(kJournalLimit);
  if (!text) return base::Fail(text.error());
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  const auto corrupt = [this] { return base::Fail(base::Errorf("%s: не журнал изменений", path_)); };
  if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array()) return corrupt();
  std::vector<JournalEntry> entries;
  for (const auto& item : doc["entries"]) {
    auto entry = fromJSON(item);
    if (!entry) return corrupt();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

base::Result<std::vector<JournalEntry>> Journal::Record(std::vector<JournalEntry> entries) {
  // An unreadable journal counts as empty, as it does for the sweep.
  std::vector<JournalEntry> all = Entries().value_or(std::vector<JournalEntry>{});
  for (auto& entry : entries) {
    entry.id = newID(all);
    all.push_back(entry);
  }
  if (auto stored = store(all); !stored) return base::Fail(stored.error());
  return entries;
}

base::Result<> Journal::Strike(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return {};
  auto entries = Entries();
  if (!entries) return base::Fail(entries.error());
  const auto before = entries->size();
  std::erase_if(*entries, [&ids](const auto& e) { return std::find(ids.begin(), ids.end(), e.id) != ids.end(); });
  if (entries->size() == before) return {};
  return store(*entries);
}

base::Result<> Journal::Clear() { return sys::RemoveFile(path_); }

base::Result<> Journal::store(const std::vector<JournalEntry>& entries) {
  if (entries.empty()) return Clear();
  nlohmann::json doc{{"entries", nlohmann::json::array()}};
  for (const auto& entry : entries) doc["entries"].push_back(toJSON(entry));
  return sys::ReplaceFile(path_, doc.dump() + "\n", 0600);
}

void sweepJournal(Journal& journal, applog::Logger* log) {
  auto entries = journal.Entries();
  if (!entries) {
    logf(log, "routing: журнал изменений не прочитан, считается пустым: %v", entries.error());
    if (auto cleared = journal.Clear(); !cleared) logf(log, "routing: журнал изменений: ошибка: %v", cleared.error());
    return;
  }
  if (entries->empty()) return;
  logf(log, "routing: журнал изменений: отмена оставшихся изменений (%d)", entries->size());

  undoChanges({entries->rbegin(), entries->rend()}, journal, log);
  // Whatever could not be struck off has been tried all the same.
  if (auto cleared = journal.Clear(); !cleared) logf(log, "routing: журнал изменений: ошибка: %v", cleared.error());
}

base::Result<> blockTraffic(const std::string& serverIP, Journal& journal, applog::Logger* log) {
  constexpr std::string_view label = "блокировка трафика (nftables)";
  const auto fail = [&](base::Error error) {
    logf(log, "killswitch: %s: ошибка: %v", label, error);
    return base::Fail(std::move(error));
  };
  if (!isIPv4(serverIP)) return fail(base::Errorf("блокировка трафика: %q не IPv4-адрес", serverIP));

  // One table, one entry: a block that is already listed covers the new one too.
  const auto listed = journal.Entries().value_or(std::vector<JournalEntry>{});
  const bool known =
      std::any_of(listed.begin(), listed.end(), [](const auto& e) { return e.kind == Kind::TrafficBlock; });
  std::vector<std::uint64_t> recorded;
  if (!known) {
    auto entry = journal.Record({{.kind = Kind::TrafficBlock}});
    if (!entry) return fail(base::Errorf("блокировка трафика: журнал изменений: %w", entry.error()));
    recorded.push_back(entry->front().id);
  }

  const sys::CommandResult step = platform::applyTrafficBlock(serverIP, std::string(kTunDevice));
  logBlockStep(log, label, step);
  if (step.error) {
    // The filter is replaced as a whole or not at all: a failed run changed nothing.
    (void)journal.Strike(recorded);
    return base::Fail(base::Errorf("не удалось заблокировать трафик: %s", sys::stepDetail(step)));
  }
  return {};
}

void unblockTraffic(Journal& journal, applog::Logger* log) {
  logBlockStep(log, "снятие блокировки трафика (nftables)", platform::removeTrafficBlock());
  std::vector<std::uint64_t> ids;
  for (const auto& entry : journal.Entries().value_or(std::vector<JournalEntry>{})) {
    if (entry.kind == Kind::TrafficBlock) ids.push_back(entry.id);
  }
  if (auto struck = journal.Strike(ids); !struck) logf(log, "routing: журнал изменений: ошибка: %v", struck.error());
}

}  // namespace vpn
