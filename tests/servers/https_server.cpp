// A small HTTPS server for tests: the IP-echo endpoint, a large file that
// honours Range requests, and endpoints that misbehave on purpose.
//   https_server <listen address> <port> <certificate> <key>
// It prints "listening" once it accepts connections.
//
//   /echo       {"ip": "<the client's address>"}
//   /status500  status 500 with an echo body
//   /not-json   status 200, a body that is not JSON
//   /endless    a body that never ends
//   /hang       no answer at all (for 60 s)
//   /file       100,000,000 bytes; Range requests honoured
//   /sent       [n, ...]: the bytes written for each /file response so far, in order of arrival
//   /norange    the same bytes, Range ignored
//   /stall      declares the file's length, sends 1,000,000 bytes, then stalls
//   /status503  status 503
//   /upload     POST: reads the whole body and answers with its length
//   /files/...  files from the directory given as a fifth argument

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kFileSize = 100'000'000;
constexpr std::size_t kChunk = 64 * 1024;

// Byte i of the file is i % 251, so any range can be produced on the spot.
// Bytes are counted before they are written, so that a client that has
// them finds them counted; a failed write takes its count back.
bool writeFileBytes(std::size_t offset, std::size_t length, httplib::DataSink& sink,
                    std::atomic<std::size_t>* sent = nullptr) {
  static const std::string pattern = [] {
    std::string p(kChunk + 251, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % 251);
    return p;
  }();
  const std::size_t n = std::min(length, kChunk);
  if (sent != nullptr) *sent += n;
  const bool written = sink.write(pattern.data() + offset % 251, n);
  if (!written && sent != nullptr) *sent -= n;
  return written;
}

// The byte counts of the /file responses, in order of arrival.
class SentLog {
 public:
  std::shared_ptr<std::atomic<std::size_t>> Add() {
    std::lock_guard lock(mu_);
    return counts_.emplace_back(std::make_shared<std::atomic<std::size_t>>(0));
  }
  std::string Json() {
    std::lock_guard lock(mu_);
    std::string out = "[";
    for (const auto& count : counts_) out += (out.size() > 1 ? "," : "") + std::to_string(count->load());
    return out + "]";
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<std::atomic<std::size_t>>> counts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: https_server <address> <port> <certificate> <key> [directory]\n");
    return 2;
  }
  httplib::SSLServer server(argv[3], argv[4]);
  if (!server.is_valid()) {
    std::fprintf(stderr, "bad certificate or key\n");
    return 2;
  }
  server.set_keep_alive_max_count(1);

  server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("{\"ip\":\"" + req.remote_addr + "\",\"other\":1}", "application/json");
  });
  server.Get("/status500", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"ip\":\"192.0.2.55\"}", "application/json");
  });
  server.Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>hello</html>", "text/html");
  });
  server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      return writeFileBytes(offset, kChunk, sink);
    });
  });
  server.Get("/hang", [](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  });
  SentLog sentLog;
  server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kFileSize, "application/octet-stream",
                             [sent = sentLog.Add()](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return writeFileBytes(offset, length, sink, sent.get());
                             });
  });
  server.Get("/sent", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(sentLog.Json(), "application/json");
  });
  server.Get("/norange", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= kFileSize) {
        sink.done();
        return true;
      }
      return writeFileBytes(offset, kChunk, sink);
    });
  });
  server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kFileSize, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset >= 1'000'000) {
                                 std::this_thread::sleep_for(std::chrono::seconds(60));
                                 return false;
                               }
                               return writeFileBytes(offset, std::min(length, 1'000'000 - offset), sink);
                             });
  });

  server.Post("/upload", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    std::size_t received = 0;
    reader([&](const char*, std::size_t length) {
      received += length;
      return true;
    });
    res.set_content(std::to_string(received), "text/plain");
  });
  server.Get("/status503", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  if (argc == 6) server.set_mount_point("/files", argv[5]);

  if (!server.bind_to_port(argv[1], std::stoi(argv[2]))) {
    std::perror("bind");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
