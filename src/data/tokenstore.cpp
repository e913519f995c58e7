/*
 * Keeps the session token in memory and in token.bin. loadToken reads the file, decodes its Base64
 * text and opens the sealed bytes with unprotectBytes. saveToken seals the token with
 * protectBytes, encodes it and rewrites the file, or deletes the file for an empty token.
 * TokenStore reads the file at most once under its mutex and caches what it read. SetToken changes
 * the cache only after saveToken succeeds.
 */
#include "data/tokenstore.h"

#include <sodium.h>

#include "data/userdir.h"
#include "sys/fs.h"

namespace data {
namespace {

base::Result<std::string> loadToken() {
  const auto path = tokenFilePath();
  if (!path) return base::Fail(path.error());
  // When RegularFileSize gives no size, the token is empty rather than an error, which reads as
  // signed out.
  if (!sys::RegularFileSize(*path)) return std::string();  // signed out
  auto file = sys::OpenFile(*path, {.access = sys::Access::Read});
  if (!file) return base::Fail(file.error());
  const auto text = file->ReadAll(1 << 20);
  if (!text) return base::Fail(text.error());
  // Base64 text is always at least as long as the bytes it decodes to, so the text's size is
  // enough room; length then gives the real size. No characters are set to be ignored, so a stray
  // newline makes decoding fail.
  std::string sealed(text->size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), text->data(), text->size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return base::Fail("token.bin: не Base64");
  }
  sealed.resize(length);
  return unprotectBytes(sealed);
}

base::Result<> saveToken(const std::string& token) {
  const auto path = tokenFilePath();
  if (!path) return base::Fail(path.error());
  // Clear lands here: an empty token deletes the file instead of sealing nothing.
  if (token.empty()) return sys::RemoveFile(*path);
  const auto sealed = protectBytes(token);
  if (!sealed) return base::Fail(sealed.error());
  // ENCODED_LEN counts the terminating zero that sodium_bin2base64 writes; the zero is dropped
  // before writing.
  std::string text(sodium_base64_ENCODED_LEN(sealed->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  auto file = sys::OpenFile(*path, {.access = sys::Access::Rewrite, .mode = 0600, .mustOwn = true});
  if (!file) return base::Fail(file.error());
  return file->Write(text);
}

}  // namespace

base::Result<std::string> tokenFilePath() {
  const auto dir = UserDir();
  if (!dir) return base::Fail(dir.error());
  return sys::Join(*dir, "token.bin");
}

std::string TokenStore::Token() {
  std::lock_guard lock(mu_);
  // A failed load caches an empty token and still sets loaded_. The file is not read again until
  // SetToken, so a bad file reads as signed out for the rest of the run.
  if (!loaded_) {
    auto token = loadToken();
    cached_ = token ? std::move(*token) : std::string();
    loaded_ = true;
  }
  return cached_;
}

base::Result<> TokenStore::SetToken(const std::string& token) {
  std::lock_guard lock(mu_);
  // On failure the cache keeps its old value, so memory never holds a token the file lacks.
  if (auto saved = saveToken(token); !saved) return saved;
  cached_ = token;
  loaded_ = true;
  return {};
}

}  // namespace data
