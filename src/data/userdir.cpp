/*
 * Finds the per-user data directory under the configuration home, creates it owner-only when
 * missing, and chooses where small state files go.
 */
#include "data/userdir.h"

#include "buildinfo/buildinfo.h"
#include "sys/desktop_entry.h"
#include "sys/fs.h"

namespace data {

base::Result<std::string> UserDir() {
  const std::string config = sys::ConfigHome();
  if (config.empty()) return base::Fail("каталог настроек не задан");
  std::string dir = sys::Join(config, "Tavro" + std::string(buildinfo::Suffix()));
  if (auto made = sys::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  return dir;
}

// An empty userDir stands for an unknown data directory, and the log directory is used instead.
std::string StateDir(const std::string& userDir, const std::string& logDir) {
  return userDir.empty() ? logDir : userDir;
}

}  // namespace data
