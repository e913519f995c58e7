/*
 * Resolves the engine, state and runtime directories and the service name for this build's
 * channel. Environment variables take precedence over installed locations. For the state and
 * runtime directories, the order is their own variable, then $TAVRO_ENGINE_DIR, then the path
 * under /var/lib or /run. For example, TAVRO_ENGINE_DIR=/tmp/e with no TAVRO_STATE_DIR puts the
 * state in /tmp/e.
 */
#include "install/dirs.h"

#include "buildinfo/buildinfo.h"
#include "sys/fs.h"

namespace install {
namespace {

std::string serviceDir(const char* variable, const std::string& installed) {
  if (std::string dir = sys::GetEnv(variable); !dir.empty()) return dir;
  if (std::string dir = sys::GetEnv("TAVRO_ENGINE_DIR"); !dir.empty()) return dir;
  return installed;
}

}  // namespace

std::string baseDir() { return sys::ExeDir(); }

std::string engineDir() {
  if (std::string dir = sys::GetEnv("TAVRO_ENGINE_DIR"); !dir.empty()) return dir;
  return sys::Join(baseDir(), "engine");
}

std::string ChannelDirName() { return buildinfo::IsBeta() ? "tavro-beta" : "tavro"; }

std::string stateDir() { return serviceDir("TAVRO_STATE_DIR", "/var/lib/" + ChannelDirName()); }

std::string runtimeDir() { return serviceDir("TAVRO_RUNTIME_DIR", "/run/" + ChannelDirName()); }

base::Result<> MakeServiceDirs() {
  // The state directory comes first; when it cannot be made, the runtime directory is not tried.
  if (auto made = sys::MkdirAll(stateDir(), 0700); !made) return made;
  return sys::MkdirAll(runtimeDir(), 0755);
}

std::string serviceName() { return "TavroVPN" + std::string(buildinfo::Suffix()); }

}  // namespace install
