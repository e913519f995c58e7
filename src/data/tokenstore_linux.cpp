// Sealing the token: XChaCha20-Poly1305 with a random per-user key kept in
// a 0600 file beside the token; the user id and the machine id are the
// associated data, so a file copied to another user or machine does not open.

#include <sodium.h>
#include <unistd.h>

#include "base/format.h"
#include "base/strings.h"
#include "data/tokenstore.h"
#include "data/userdir.h"
#include "sys/fs.h"

namespace data {
namespace {

// XChaCha20-Poly1305 sizes from libsodium: a 32-byte key and a 24-byte random nonce.
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

// Empty when /etc/machine-id cannot be read; the bound text then carries an empty machine part and
// stays the same on this machine.
std::string machineID() {
  auto file = sys::OpenFile("/etc/machine-id", {.access = sys::Access::Read});
  if (!file) return {};
  auto text = file->ReadAll(256);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

// The associated data. Sealing and opening build the same text, so a different uid or machine id
// makes authentication fail.
std::string boundTo() { return base::Sprintf("tavro-token uid=%d machine=%s", ::getuid(), machineID()); }

base::Result<std::string> keyPath() {
  const auto dir = UserDir();
  if (!dir) return base::Fail(dir.error());
  return sys::Join(*dir, "token.key");
}

base::Result<std::string> readKey(const std::string& path) {
  auto file = sys::OpenFile(path, {.access = sys::Access::Read});
  if (!file) return base::Fail(file.error());
  // Reads one byte more than a key, so a longer file is caught, and rejected like a short one.
  auto key = file->ReadAll(kKeyBytes + 1);
  if (!key) return base::Fail(key.error());
  if (key->size() != kKeyBytes) return base::Fail("token.key: неверная длина ключа");
  return *key;
}

// The user's key, made on first use.
base::Result<std::string> loadOrCreateKey() {
  const auto path = keyPath();
  if (!path) return base::Fail(path.error());
  // An existing key file is read as it is; only when it is missing is a new random key made.
  if (sys::RegularFileSize(*path)) return readKey(*path);
  if (sodium_init() < 0) return base::Fail("sodium_init");
  std::string key(kKeyBytes, '\0');
  randombytes_buf(key.data(), key.size());
  // The key is written owner-only (0600) before it is returned, so a token sealed with it can be
  // opened on a later run.
  auto file = sys::OpenFile(*path, {.access = sys::Access::Rewrite, .mode = 0600, .mustOwn = true});
  if (!file) return base::Fail(file.error());
  if (auto written = file->Write(key); !written) return base::Fail(written.error());
  return key;
}

}  // namespace

// Output layout: 24-byte nonce, ciphertext, 16-byte tag. A 40-byte token gives 24+40+16 = 80
// bytes. A fresh nonce each time makes two seals of the same token differ.
base::Result<std::string> protectBytes(const std::string& clear) {
  auto key = loadOrCreateKey();
  if (!key) return base::Fail(key.error());
  const std::string ad = boundTo();
  std::string out(kNonceBytes + clear.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &length,
                                             reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                             nonce, reinterpret_cast<const unsigned char*>(key->data()));
  // Wipes the key copy as soon as encryption is done.
  sodium_memzero(key->data(), key->size());
  out.resize(kNonceBytes + length);
  return out;
}

base::Result<std::string> unprotectBytes(const std::string& sealed) {
  // Reads the key without creating one, so a missing key file fails instead of making a key that
  // could not open anything.
  const auto path = keyPath();
  if (!path) return base::Fail(path.error());
  auto key = readKey(*path);
  if (!key) return base::Fail(key.error());
  // Anything shorter than nonce plus tag (40 bytes) cannot hold a sealed message.
  if (sealed.size() < kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return base::Fail("token.bin: слишком короткий");
  }
  const std::string ad = boundTo();
  // Sized for the ciphertext with its tag and shrunk to the decrypted length afterwards.
  std::string clear(sealed.size() - kNonceBytes, '\0');
  unsigned long long length = 0;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(clear.data()), &length, nullptr, nonce + kNonceBytes,
      sealed.size() - kNonceBytes, reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce,
      reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return base::Fail("token.bin: не удалось расшифровать (другой пользователь или компьютер)");
  clear.resize(length);
  return clear;
}

}  // namespace data
