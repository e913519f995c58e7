// A stand-in for the proxy engine: reads the configuration named by
// -config, serves SOCKS5 with user name and password on the configured
// loopback port, and relays CONNECT requests. What it does is steered by
// the file "fake-xray.mode" in its working directory:
//   serve (default) | lines N | silent-exit | no-port | die-after MS | delay MS
// It records its arguments, XRAY_LOCATION_ASSET and the permission bits of
// the configuration file in "fake-xray.seen".

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool readExact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void relay(int a, int b) {
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

int dial(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// RFC 1928 with the RFC 1929 user name and password method; CONNECT only.
// Returns the connection to the requested target, or -1.
int handshake(int fd, const std::string& user, const std::string& pass) {
  unsigned char head[2];
  if (!readExact(fd, head, 2) || head[0] != 5) return -1;
  std::vector<unsigned char> methods(head[1]);
  if (!readExact(fd, methods.data(), methods.size())) return -1;
  bool offered = false;
  for (const unsigned char m : methods) offered = offered || m == 2;
  const unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? 2 : 0xFF)};
  if (!writeAll(fd, choice, 2) || !offered) return -1;

  unsigned char version = 0;
  unsigned char length = 0;
  if (!readExact(fd, &version, 1) || !readExact(fd, &length, 1)) return -1;
  std::string gotUser(length, '\0');
  if (!readExact(fd, gotUser.data(), length) || !readExact(fd, &length, 1)) return -1;
  std::string gotPass(length, '\0');
  if (!readExact(fd, gotPass.data(), length)) return -1;
  const bool ok = gotUser == user && gotPass == pass;
  const unsigned char verdict[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
  if (!writeAll(fd, verdict, 2) || !ok) return -1;

  unsigned char request[4];
  if (!readExact(fd, request, 4) || request[1] != 1) return -1;
  std::string host;
  if (request[3] == 1) {
    unsigned char a[4];
    if (!readExact(fd, a, 4)) return -1;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  } else if (request[3] == 3) {
    unsigned char n = 0;
    if (!readExact(fd, &n, 1)) return -1;
    host.resize(n);
    if (!readExact(fd, host.data(), n)) return -1;
  } else {
    return -1;
  }
  unsigned char portBytes[2];
  if (!readExact(fd, portBytes, 2)) return -1;
  const int target = dial(host, portBytes[0] << 8 | portBytes[1]);
  const unsigned char reply[10] = {5, static_cast<unsigned char>(target >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
  if (!writeAll(fd, reply, sizeof reply) && target >= 0) {
    ::close(target);
    return -1;
  }
  return target;
}

void serveClient(int fd, const std::string& user, const std::string& pass) {
  const int target = handshake(fd, user, pass);
  if (target >= 0) {
    relay(fd, target);
    ::close(target);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::string(argv[i]) == "-config" && i + 1 < argc) configPath = argv[i + 1];
  }
  const char* asset = std::getenv("XRAY_LOCATION_ASSET");
  struct stat configStat {};
  const int configMode =
      ::stat(configPath.c_str(), &configStat) == 0 ? static_cast<int>(configStat.st_mode & 07777) : -1;
  std::ofstream("fake-xray.seen") << nlohmann::json{
      {"args", args},
      {"asset", asset ? asset : ""},
      {"configMode", configMode},
      {"pid", ::getpid()}}.dump();

  std::istringstream mode(readFile("fake-xray.mode"));
  std::string word;
  long value = 0;
  mode >> word >> value;
  if (word == "lines") {
    for (long i = 1; i <= value; ++i) (i % 2 ? std::cout : std::cerr) << "xray line " << i << std::endl;
    return 1;
  }
  if (word == "silent-exit") return 3;
  if (word == "no-port") {
    for (;;) ::pause();
  }
  if (word == "delay") std::this_thread::sleep_for(std::chrono::milliseconds(value));

  const auto config = nlohmann::json::parse(readFile(configPath), nullptr, false);
  if (config.is_discarded()) {
    std::cerr << "failed to read config " << configPath << std::endl;
    return 2;
  }
  const auto& inbound = config["inbounds"][0];
  const int port = inbound["port"];
  const std::string user = inbound["settings"]["accounts"][0]["user"];
  const std::string pass = inbound["settings"]["accounts"][0]["pass"];

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::perror("listen");
    return 2;
  }
  if (word == "die-after") {
    std::thread([value] {
      std::this_thread::sleep_for(std::chrono::milliseconds(value));
      std::cerr << "fake xray: dying on purpose" << std::endl;
      std::_Exit(4);
    }).detach();
  }
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client >= 0) std::thread(serveClient, client, user, pass).detach();
  }
}
