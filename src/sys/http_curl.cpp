/*
 * Runs one request on a libcurl easy handle. HttpDo sets the options, then curl_easy_perform
 * drives onHeader and onBody, which fill the HttpResult as the response arrives. Afterwards the
 * status, the declared length and any error are read off the handle. A write that onBody stops at
 * the body limit is not reported as an error. KindOf sorts the libcurl code kept on an error, and
 * Header searches the collected headers.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "sys/http.h"

namespace sys {
namespace {

// The body callback's user pointer: it needs the request's limit and keepBody flag as well as the
// result it fills.
struct Transfer {
  const HttpRequest* request;
  HttpResult* result;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::uint64_t n = size * count;
  // received never exceeds bodyLimit, so this cannot wrap; with bodyLimit 0 there is no room at
  // all.
  const std::uint64_t room = t->request->bodyLimit - t->result->received;
  const std::uint64_t take = n < room ? n : room;
  if (t->request->keepBody) t->result->body.append(data, static_cast<std::size_t>(take));
  t->result->received += take;
  // With bodyLimit 10, received 6 and a chunk of 8 give room 4, take 4 and received 10. Since take
  // is short of the chunk, 0 is returned and libcurl aborts with CURLE_WRITE_ERROR. A chunk that
  // fills the limit exactly is accepted whole, and the next chunk is refused.
  if (take < n || t->result->received == t->request->bodyLimit) {
    t->result->limited = true;
    return take < n ? 0 : n;  // 0 ends the transfer
  }
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  const std::string_view line(data, size * count);
  // Only the headers of the last response are kept; status lines and the blank closing line have
  // no colon and add nothing.
  if (line.starts_with("HTTP/")) result->headers.clear();  // a new response (after 100 Continue)
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Names are lowered here so that Header can compare against lower-case keys.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    result->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpResult HttpDo(const HttpRequest& request) {
  static std::once_flag init;
  // libcurl's global setup runs once per process, before the first handle, even when several
  // threads call in together.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpResult result;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.error = base::Error("не удалось создать HTTP-клиент");
    return result;
  }
  CURL* c = curl.get();
  Transfer transfer{&request, &result};
  char detail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // curl_slist_append returns the new list head; releasing first keeps the unique_ptr from freeing
  // the list that is being extended.
  for (const auto& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // The request outlives the transfer, so its bytes can be sent in place.
    const char* data = request.body ? request.body->data() : "";
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &result);
  // Only these two schemes are accepted. CURLOPT_FOLLOWLOCATION is never set, so a 3xx response
  // comes back as the result.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.deadline.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  if (!request.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
    // Setting CAINFO replaces libcurl's default bundle, so the system certificate directory is
    // named too, to keep trusting it.
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (!request.proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, request.proxyUser.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, request.proxyPass.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // no proxy from the environment
  }

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  curl_off_t length = -1;
  // The check keeps the default -1 when the query itself fails.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) result.contentLength = length;
  // The abort that onBody causes at the limit is the expected end of a capped read, not a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && result.limited)) {
    // When libcurl filled the error buffer, its message is more specific than the code's generic
    // text.
    const std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(rc));
    result.error = base::Error(text).With(CurlCode{static_cast<int>(rc)});
  }
  return result;
}

FailureKind KindOf(const base::Error& error) {
  // Only errors built by HttpDo carry a CurlCode; anything else counts as Other.
  const CurlCode* curl = error.Find<CurlCode>();
  if (curl == nullptr) return FailureKind::Other;
  switch (curl->code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return FailureKind::NoConnection;
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::TimedOut;
    case CURLE_URL_MALFORMAT: return FailureKind::MalformedURL;
    default: return FailureKind::Other;
  }
}

std::optional<std::string> HttpResult::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Stored keys are already lower case, so lowering only the requested name makes the match
    // case-insensitive.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace sys
