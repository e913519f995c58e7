#pragma once

// A directory made private to the test process: an overlay whose changes go
// to a tmpfs of its own mount namespace (each test process runs inside
// `ip netns exec`, which gives it one), so a test can, for example, turn
// /etc/resolv.conf into a link while the host's file stays as it is.

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace netns {

inline void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A directory whose changes go to a tmpfs of this test process; the
// directory below never changes.
class PrivateOverlay {
 public:
  explicit PrivateOverlay(std::string dir) : dir_(std::move(dir)) {
    Check(mount("tmpfs", base_.Path().c_str(), "tmpfs", 0, "mode=0700") == 0, "mount tmpfs");
    Check(mkdir((base_ / "u").c_str(), 0755) == 0 && mkdir((base_ / "w").c_str(), 0755) == 0, "mkdir");
    const std::string options = "lowerdir=" + dir_ + ",upperdir=" + base_ / "u" + ",workdir=" + base_ / "w";
    Check(mount("overlay", dir_.c_str(), "overlay", 0, options.c_str()) == 0, "mount overlay on " + dir_);
  }
  ~PrivateOverlay() {
    umount2(dir_.c_str(), MNT_DETACH);
    umount2(base_.Path().c_str(), MNT_DETACH);
  }
  PrivateOverlay(const PrivateOverlay&) = delete;
  PrivateOverlay& operator=(const PrivateOverlay&) = delete;

 private:
  testing_support::TempDir base_;
  std::string dir_;
};

}  // namespace netns
