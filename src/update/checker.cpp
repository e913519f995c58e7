/*
 * Finds a newer published version: each version-file URL is fetched in turn, and the first that
 * answers 200 within the 1 MiB body limit with a JSON object holding string "version" and
 * "installerUrl" decides. If that version is not above CurrentVersion, the check ends with
 * nothing. Otherwise the installer URL is moved onto the version file's scheme, host and port, and
 * a HEAD request supplies its size. Beta builds first rewrite the "/app/" segment of each URL.
 */
#include "update/checker.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "buildinfo/buildinfo.h"
#include "settings/settings.h"
#include "sys/http.h"

namespace update {
namespace {

// 1 << 20 is 1048576 bytes; a body cut at this size is skipped by Check.
constexpr std::uint64_t kVersionFileLimit = 1 << 20;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

Url parseURL(const std::string& text) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  return url;
}

// An absent part, such as a port never written, or any curl error gives an empty string.
std::string part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

// HEAD of the installer: its declared size, or 0.
std::int64_t fetchSize(const std::string& installerURL, std::chrono::milliseconds timeout) {
  const auto answer =
      sys::HttpDo({.url = installerURL, .method = "HEAD", .deadline = timeout, .caFile = settings::CAFile()});
  // A transport error, no status, or a non-positive Content-Length all come out as 0.
  if (answer.error || answer.status == 0) return 0;
  return answer.contentLength > 0 ? answer.contentLength : 0;
}

std::string text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> versionURLs() {
  std::vector<std::string> urls = settings::VersionURLs();
  if (!buildinfo::IsBeta()) return urls;
  for (std::string& url : urls) {
    if (const auto at = url.find("/app/"); at != std::string::npos) {
      url.replace(at, 5, "/" + std::string(buildinfo::ManifestPath()) + "/");
    }
  }
  return urls;
}

// "1.4.2-rc" gives {1,4,2}, "2.x" gives {2,0,0} and "v1.2" gives {0,0,0}: reading stops at the
// first part with no digits.
std::array<long long, 3> parseVersion(const std::string& text) {
  std::array<long long, 3> parts{0, 0, 0};
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') break;
      ++at;
    }
    // Like scanf's %d: optional blanks and a sign, then digits.
    std::size_t start = at;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    std::size_t digits = start;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits) break;
    try {
      parts[i] = std::stoll(text.substr(start, end - start));
    } catch (const std::out_of_range&) {
      // A value beyond long long's range stops reading, leaving this part and every later one 0.
      break;
    }
    at = end;
  }
  return parts;
}

// std::array compares lexicographically, so {1,10,0} is newer than {1,9,5}, and equal versions are
// not newer.
bool isNewer(const std::string& a, const std::string& b) { return parseVersion(a) > parseVersion(b); }

std::string sameHostAs(const std::string& versionURL, const std::string& installerURL) {
  const Url from = parseURL(versionURL);
  if (!from) return installerURL;
  // A bare path ("/app/x.exe") is read against the version file's URL.
  Url target(curl_url_dup(from.get()));
  // If curl rejects the installer text, it is returned unchanged.
  if (!target ||
      curl_url_set(target.get(), CURLUPART_URL, installerURL.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return installerURL;
  }
  curl_url_set(target.get(), CURLUPART_SCHEME, part(from.get(), CURLUPART_SCHEME).c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_set(target.get(), CURLUPART_HOST, part(from.get(), CURLUPART_HOST).c_str(), 0);
  const std::string port = part(from.get(), CURLUPART_PORT);
  curl_url_set(target.get(), CURLUPART_PORT, port.empty() ? nullptr : port.c_str(), 0);
  const std::string out = part(target.get(), CURLUPART_URL);
  return out.empty() ? installerURL : out;
}

std::optional<Info> Check(const CheckTimings& timings) {
  const std::vector<std::string> urls = versionURLs();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // Earlier URLs get the shorter beforeMirror deadline, so a slow primary leaves time for the
    // last one; with the defaults and two URLs, the version requests take at most 5 s plus 10 s.
    const bool last = i + 1 == urls.size();
    const auto answer = sys::HttpDo({.url = urls[i],
                                     .deadline = last ? timings.perRequest : timings.beforeMirror,
                                     .caFile = settings::CAFile(),
                                     .bodyLimit = kVersionFileLimit});
    if (answer.error || answer.status != 200 || answer.limited) continue;
    const auto file = nlohmann::json::parse(answer.body, nullptr, false);
    if (!file.is_object()) continue;
    const std::string version = text(file, "version");
    const std::string installer = text(file, "installerUrl");
    if (version.empty() || installer.empty()) continue;
    // The first usable file decides: a version not above the current one ends the check without
    // trying later URLs.
    if (!isNewer(version, std::string(CurrentVersion))) return std::nullopt;

    Info info;
    info.Version = version;
    info.Changelog = text(file, "changelog");
    const std::string minimum = text(file, "minSupportedVersion");
    // For example, minSupportedVersion "2.0.0" with current "1.9.9" makes the update mandatory.
    info.Mandatory = !minimum.empty() && isNewer(minimum, std::string(CurrentVersion));
    info.InstallerURL = sameHostAs(urls[i], installer);
    info.SizeBytes = fetchSize(info.InstallerURL, timings.perRequest);
    return info;
  }
  return std::nullopt;
}

}  // namespace update
