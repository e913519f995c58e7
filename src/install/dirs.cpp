#include "install/dirs.h"

#include "buildinfo/buildinfo.h"
#include "sys/fs.h"

namespace install {

std::string baseDir() { return sys::ExeDir(); }

std::string engineDir() {
  if (std::string dir = sys::GetEnv("TAVRO_ENGINE_DIR"); !dir.empty()) return dir;
  return sys::Join(baseDir(), "engine");
}

std::string serviceName() { return "TavroVPN" + std::string(buildinfo::Suffix()); }

}  // namespace install
