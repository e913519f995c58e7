// A stand-in for tun2socks: creates the TUN device named by
// "-device tun://NAME" in its network namespace and stays up until killed.
// Without the rights to do so it prints why and exits at once, as the real
// program does. The file "fake-tun2socks.mode" in its working directory
// may say "fail" (print two lines and exit) or "die-after MS".
// It records its arguments in "fake-tun2socks.seen".

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string device;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::string(argv[i]) == "-device" && i + 1 < argc) device = argv[i + 1];
  }
  std::ofstream("fake-tun2socks.seen") << nlohmann::json{{"args", args}, {"pid", ::getpid()}}.dump();

  std::ifstream modeFile("fake-tun2socks.mode");
  std::string word;
  long value = 0;
  modeFile >> word >> value;
  if (word == "fail") {
    std::cerr << "[STACK] failed to create tun device" << std::endl;
    std::cerr << "fatal: open /dev/net/tun: operation not permitted" << std::endl;
    return 1;
  }

  const std::string prefix = "tun://";
  if (device.rfind(prefix, 0) != 0) {
    std::cerr << "fatal: unsupported device " << device << std::endl;
    return 1;
  }
  const std::string name = device.substr(prefix.size());
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
    std::cerr << "fatal: create tun " << name << ": " << std::strerror(errno) << std::endl;
    return 1;
  }
  if (word == "die-after") {
    std::this_thread::sleep_for(std::chrono::milliseconds(value));
    std::cerr << "fake tun2socks: dying on purpose" << std::endl;
    return 4;
  }
  // Drain what the adapter receives, so the kernel queue never fills.
  char packet[65536];
  for (;;) {
    if (::read(fd, packet, sizeof packet) < 0 && errno != EINTR) ::pause();
  }
}
