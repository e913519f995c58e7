#include "device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tun2socks {

base::Result<int> OpenTun(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Fail("create tun " + name + ": invalid name");
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return base::Fail("create tun " + name + ": " + std::strerror(error));
  }
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mtuRequest{};
  std::strncpy(mtuRequest.ifr_name, name.c_str(), IFNAMSIZ - 1);
  mtuRequest.ifr_mtu = mtu;
  if (control < 0 || ::ioctl(control, SIOCSIFMTU, &mtuRequest) != 0) {
    const int error = errno;
    if (control >= 0) ::close(control);
    ::close(fd);
    return base::Fail("set mtu of " + name + ": " + std::strerror(error));
  }
  ::close(control);
  return fd;
}

}  // namespace tun2socks
