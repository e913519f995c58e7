#include "core/vless.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>

#include "base/format.h"
#include "base/strings.h"

namespace core {
namespace {

constexpr std::string_view kScheme = "vless://";
constexpr int kDefaultPort = 443;

base::Result<std::string> decodeBase64(std::string_view text, int variant) {
  // Three bytes per four characters plus slack for a partial final group; length then reports the
  // bytes actually written.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                                   "\r\n", &length, &end, variant);
  // Decoding stops at the first character it cannot use; leftover input or a failure is an error
  // naming that offset, so trailing garbage is not silently dropped. Line breaks are skipped as
  // ignored characters.
  if (rc != 0 || end != text.data() + text.size()) {
    const auto at = end == nullptr ? text.size() : static_cast<std::size_t>(end - text.data());
    return base::Fail(base::Errorf("illegal base64 data at input byte %d", at));
  }
  out.resize(length);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component: %XX escapes, "+" as a blank. A malformed
// escape makes the whole component invalid.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      // A % needs two more characters; e.g. "%4" at the end makes the component invalid.
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // e.g. %41 gives 4 * 16 + 1 = 65, 'A'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

// Query keys and their first values; pairs with malformed escapes are skipped.
std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> values;
  for (const std::string_view pair : base::Split(query, "&")) {
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key;
    std::string value;
    // A pair without '=' is a key with an empty value; try_emplace below keeps the first value of
    // a repeated key, so "sid=a&sid=b" yields "a".
    if (!queryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), value)) continue;
    values.try_emplace(std::move(key), std::move(value));
  }
  return values;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; absent parts read as empty text.
base::Result<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &value, flags);
  // These codes mean the part is absent, which callers treat like empty text.
  if (rc == CURLUE_NO_USER || rc == CURLUE_NO_PORT || rc == CURLUE_NO_QUERY || rc == CURLUE_NO_FRAGMENT ||
      rc == CURLUE_NO_ZONEID) {
    return std::string();
  }
  if (rc != CURLUE_OK) return base::Fail(base::Error(curl_url_strerror(rc)));
  // libcurl allocates the text; it is copied, then released with curl_free.
  std::string text(value);
  curl_free(value);
  return text;
}

// The URL parser refuses an empty host outright; tell which of the two
// required parts is missing, the user first.
base::Error missingPart(std::string_view link) {
  std::string_view authority = link.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos || authority.substr(0, std::min(at, authority.find(':'))).empty()) {
    return base::Error("нет UUID в ссылке");
  }
  return base::Error("нет host в ссылке");
}

int portOrDefault(const std::string& text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Empty, non-numeric or partly numeric text, or a number too big for int, gives 443; "0" passes
  // through and is refused by ParseVless.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultPort;
  return port;
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Loopback, unspecified ("this network", 0.0.0.0/8), multicast or the
// broadcast address; the bytes in network order.
bool unfitIPv4(const std::array<unsigned char, 4>& a) {
  const bool broadcast = std::all_of(a.begin(), a.end(), [](unsigned char b) { return b == 255; });
  return a[0] == 0 || a[0] == 127 || (a[0] >= 224 && a[0] <= 239) || broadcast;
}

// Loopback (::1), unspecified (::), multicast (ff00::/8), or an IPv4-mapped
// address whose IPv4 address is unfit.
bool unfitIPv6(const in6_addr& address) {
  const unsigned char* b = address.s6_addr;
  if (b[0] == 0xff) return true;
  const auto zero = [](const unsigned char* from, const unsigned char* to) {
    return std::all_of(from, to, [](unsigned char x) { return x == 0; });
  };
  // Loopback, unspecified and IPv4-mapped forms all begin with ten zero bytes; anything else
  // except multicast passes.
  if (!zero(b, b + 10)) return false;
  if (b[10] == 0xff && b[11] == 0xff) return unfitIPv4({b[12], b[13], b[14], b[15]});
  // Bytes 10 to 14 zero and the last byte 0 or 1: :: or ::1.
  return zero(b + 10, b + 15) && b[15] <= 1;
}

}  // namespace

base::Result<std::string> DecodeSubscription(std::string_view subscription) {
  const std::string_view text = base::TrimSpace(subscription);
  // Padded standard Base64 is tried first, then the unpadded form; when both fail, the error
  // reported is the unpadded attempt's.
  auto decoded = decodeBase64(text, sodium_base64_VARIANT_ORIGINAL);
  if (!decoded) {
    decoded = decodeBase64(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    if (!decoded) return decoded;
  }
  // Each line is trimmed, so CR line ends and blank lines are skipped; the first nonempty piece is
  // returned without checking that it is a vless link.
  for (const std::string_view line : base::Split(*decoded, "\n")) {
    const std::string_view piece = base::TrimSpace(line);
    if (!piece.empty()) return std::string(piece);
  }
  return base::Fail("пустая подписка");
}

base::Result<> CheckServerAddress(std::string_view host) {
  // A zone such as "%eth0" is cut off before parsing, since inet_pton takes none; the error
  // message still shows the host as given.
  const std::string address(host.substr(0, host.find('%')));
  bool unfit = false;
  // Text that is neither literal, such as a host name, leaves unfit false and passes.
  if (std::array<unsigned char, 4> v4{}; inet_pton(AF_INET, address.c_str(), v4.data()) == 1) {
    unfit = unfitIPv4(v4);
  } else if (in6_addr v6{}; inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    unfit = unfitIPv6(v6);
  }
  if (unfit) return base::Fail(base::Errorf("адрес %s недопустим для сервера", host));
  return {};
}

base::Result<VlessLink> ParseVless(std::string_view input) {
  const std::string link(base::TrimSpace(input));
  if (!link.starts_with(kScheme)) return base::Fail("не vless:// ссылка");
  // The URL parser would stop at a NUL and take what comes before it for the
  // whole link (a REALITY link would lose its parameters).
  if (std::any_of(link.begin(), link.end(), isControl)) return base::Fail("в ссылке управляющий символ");

  Url url(curl_url());
  if (!url) return base::Fail("не хватает памяти для разбора ссылки");
  // CURLU_NON_SUPPORT_SCHEME makes libcurl accept a scheme it has no handler for;
  // CURLU_ALLOW_SPACE lets blanks inside the URL through.
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  // libcurl refuses an empty host with this code before the user is looked at, so missingPart
  // works out which part to name.
  if (rc == CURLUE_NO_HOST) return base::Fail(missingPart(link));
  if (rc != CURLUE_OK) return base::Fail(base::Error(curl_url_strerror(rc)));

  // Only the user and fragment are percent-decoded by libcurl; the query stays encoded for
  // parseQuery.
  auto user = urlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  if (!user) return base::Fail(user.error());
  if (user->empty()) return base::Fail("нет UUID в ссылке");

  auto host = urlPart(url.get(), CURLUPART_HOST);
  if (!host) return base::Fail(host.error());
  // libcurl gives IPv6 literals in brackets; they are removed and any zone ID is put back after
  // '%', the form CheckServerAddress accepts.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
    auto zone = urlPart(url.get(), CURLUPART_ZONEID);
    if (!zone) return base::Fail(zone.error());
    if (!zone->empty()) *host += "%" + *zone;
  }
  if (host->empty()) return base::Fail("нет host в ссылке");
  if (auto fit = CheckServerAddress(*host); !fit) return base::Fail(fit.error());

  auto port = urlPart(url.get(), CURLUPART_PORT);
  auto query = urlPart(url.get(), CURLUPART_QUERY);
  auto fragment = urlPart(url.get(), CURLUPART_FRAGMENT, CURLU_URLDECODE);
  // The three results are checked together after all are fetched; absent parts are already empty
  // strings.
  for (const auto* part : {&port, &query, &fragment}) {
    if (!*part) return base::Fail(part->error());
  }

  VlessLink out;
  out.UUID = std::move(*user);
  out.Address = std::move(*host);
  out.Port = portOrDefault(*port);
  if (out.Port < 1 || out.Port > 65535) return base::Fail(base::Errorf("порт %d недопустим", out.Port));
  out.Remark = std::move(*fragment);

  const auto values = parseQuery(*query);
  const auto value = [&values](const char* key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  // Empty encryption or type keeps the struct defaults "none" and "tcp"; the other fields become
  // empty text when missing.
  if (std::string encryption = value("encryption"); !encryption.empty()) out.Encryption = std::move(encryption);
  if (std::string type = value("type"); !type.empty()) out.Type = std::move(type);
  out.Flow = value("flow");
  out.Security = value("security");
  out.SNI = value("sni");
  out.Fingerprint = value("fp");
  out.PublicKey = value("pbk");
  out.ShortID = value("sid");
  out.SpiderX = value("spx");
  return out;
}

}  // namespace core
