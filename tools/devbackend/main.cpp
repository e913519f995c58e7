// A development backend: the product's backend wire format over HTTPS with
// in-memory accounts, plus the version file, an installer, an IP echo and a
// speed-test file. It makes its own CA on first start.
//
//   tavro-devbackend [--listen 127.0.0.1] [--port 8443] [--data DIR] [--vless LINK]
//                    [--server-name NAME] [--version X.Y.Z] [--server-hosts HOST,HOST,…]

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "backend.h"
#include "support/test_ca.h"

namespace {

constexpr std::size_t kFileSize = 100'000'000;

// Serves the speed-test body in chunks of at most 64 KiB; httplib calls it again with a later
// offset until the declared size is sent.
bool writeFileBytes(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
  static const std::string pattern = [] {
    // The pattern's byte i is i mod 251. The extra 251 bytes let a 64 KiB read start at any of the
    // offsets 0..250 and stay in bounds.
    std::string p(64 * 1024 + 251, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % 251);
    return p;
  }();
  // Starting at offset mod 251 makes each byte equal its stream position mod 251 across chunks;
  // for offset 70000, the read starts at index 222 = 70000 mod 251.
  return sink.write(pattern.data() + offset % 251, std::min<std::size_t>(length, 64 * 1024));
}

void say(const std::string& line) {
  std::printf("[devbackend] %s\n", line.c_str());
  // Flushes each line so tests reading a pipe see it at once.
  std::fflush(stdout);
}

void reply(const devbackend::Answer& a, httplib::Response& res) {
  res.status = a.status;
  for (const auto& [name, value] : a.headers) res.set_header(name, value);
  if (a.raw) {
    res.set_content(*a.raw, "application/octet-stream");
  } else {
    // Compact output without ASCII escaping. Invalid UTF-8 in stored strings is replaced rather
    // than making dump throw.
    res.set_content(a.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1";
  int port = 8443;
  std::string data = "devbackend-data";
  devbackend::Options options;
  // Flags come in pairs; a trailing flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--listen")
      listen = value;
    else if (flag == "--port")
      port = std::stoi(value);
    else if (flag == "--data")
      data = value;
    else if (flag == "--vless")
      options.vlessLink = value;
    else if (flag == "--server-name")
      options.serverName = value;
    else if (flag == "--version")
      options.newestVersion = value;
    else if (flag == "--server-hosts") {
      std::stringstream list(value);
      // Splits on commas in order, matching servers by position; empty entries are kept.
      for (std::string host; std::getline(list, host, ',');) options.serverHosts.push_back(host);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }

  std::filesystem::create_directories(data);
  const std::string caFile = data + "/ca.pem";
  // The CA is made only when ca.pem is absent, so later starts reuse the existing files.
  if (!std::filesystem::exists(caFile)) testing_support::MakeTestCA(data, {"127.0.0.1", listen});
  // Loads the certificate and key from the data directory; is_valid fails if they cannot be
  // loaded.
  httplib::SSLServer server((data + "/server.pem").c_str(), (data + "/server.key").c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "cannot load %s/server.pem\n", data.c_str());
    return 1;
  }
  devbackend::Backend backend(options, say);
  const std::string installer = "/app/tavro-pc-" + options.newestVersion;

  server.Get("/app/version-pc.json", [&](const httplib::Request&, httplib::Response& res) {
    const nlohmann::json file{{"version", options.newestVersion},
                              {"installerUrl", installer},
                              {"changelog", "Версия для разработки"},
                              {"minSupportedVersion", ""}};
    res.set_content(file.dump(), "application/json");
  });
  // The version file's installerUrl names this same path, so the two always agree.
  server.Get(installer, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1024 * 1024, 'x'), "application/octet-stream");
  });
  server.Get("/ip", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(nlohmann::json{{"ip", req.remote_addr}}.dump(), "application/json");
  });
  server.Get("/speedtest", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kFileSize, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return writeFileBytes(offset, length, sink);
                             });
  });
  const auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    devbackend::Request r{req.method,
                          req.path,
                          {},
                          req.get_header_value("Authorization"),
                          req.body,
                          req.remote_addr,
                          req.get_header_value("X-App-Version")};
    // query is a map, so emplace keeps the first value of a repeated parameter.
    for (const auto& [key, value] : req.params) r.query.emplace(key, value);
    reply(backend.Handle(r), res);
  };
  // Registered after the fixed routes, which httplib tries first, so only other paths reach the
  // backend.
  server.Get(".*", handle);
  server.Post(".*", handle);
  // One line per request, so that a test can tell what reached the backend.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    say(req.method + " " + req.path + " " + std::to_string(res.status));
  });

  // Binds before printing, so the printed address is the one actually bound.
  if (!server.bind_to_port(listen, port)) {
    std::perror("bind");
    return 1;
  }
  const std::string base = "https://" + listen + ":" + std::to_string(port) + "/";
  say("слушает " + base);
  say("для приложения: TAVRO_API_BASE_URLS=" + base + " TAVRO_CA_FILE=" + std::filesystem::absolute(caFile).string() +
      " TAVRO_VERSION_URLS=" + base + "app/version-pc.json TAVRO_IP_ECHO_URL=" + base +
      "ip TAVRO_SPEEDTEST_URL=" + base + "speedtest");
  say("новый код для входа: " + base + "dev/code");
  // Prints a first sign-in code through say before serving starts.
  backend.NewSignInCode();
  // Blocks serving requests until the server stops.
  server.listen_after_bind();
  return 0;
}
