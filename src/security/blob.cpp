#include "security/blob.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "security/format_detail.hpp"
#include "support/files.hpp"

namespace quorvel::security {

namespace {

// AES-GCM cannot encrypt more than 2^36 - 32 bytes under one nonce.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP update calls take an int length; larger buffers go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

[[noreturn]] void encryption_failed() {
  std::fputs("Encryption failed\n", stderr);
  std::abort();
}

}  // namespace

Bytes encrypt_aesgcm(KeyView key, std::span<const std::uint8_t> plaintext) {
  std::uint8_t fresh[kNonceSize];
  if (RAND_bytes(fresh, static_cast<int>(kNonceSize)) != 1) encryption_failed();
  return detail::seal_with_nonce(key, fresh, plaintext);
}

Bytes detail::seal_with_nonce(KeyView key, Nonce nonce_bytes, std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxPlaintext) encryption_failed();
  Bytes blob(kNonceSize + plaintext.size() + kTagSize);
  std::uint8_t* nonce = blob.data();
  std::uint8_t* out = blob.data() + kNonceSize;
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce);

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    encryption_failed();
  }
  std::size_t done = 0;
  while (done < plaintext.size()) {
    std::size_t slice = std::min(kSlice, plaintext.size() - done);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + done, &written, plaintext.data() + done,
                          static_cast<int>(slice)) != 1) {
      encryption_failed();
    }
    done += static_cast<std::size_t>(written);
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + done, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    encryption_failed();
  }
  return blob;
}

namespace {

// AES-256-GCM decryption of `length` bytes from `in` to `out` (the same pointer, or buffers that do
// not overlap), true only when the tag verifies.
bool gcm_open(KeyView key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t length,
              const std::uint8_t* tag_bytes, std::uint8_t* out) {
  // The tag is copied because the control call takes a non-const pointer.
  std::uint8_t tag[kTagSize];
  std::copy_n(tag_bytes, kTagSize, tag);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return false;
  }
  std::size_t done = 0;
  while (done < length) {
    std::size_t slice = std::min(kSlice, length - done);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + done, &written, in + done, static_cast<int>(slice)) != 1)
      return false;
    done += static_cast<std::size_t>(written);
  }
  int tail = 0;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + done, &tail) == 1;
}

}  // namespace

std::optional<SecureBytes> decrypt_aesgcm(KeyView key, std::span<const std::uint8_t> blob) {
  if (blob.size() < kBlobOverhead) return std::nullopt;
  std::size_t length = blob.size() - kBlobOverhead;
  const std::uint8_t* ciphertext = blob.data() + kNonceSize;
  // Exactly the plaintext's length, so the caller's buffer has no spare capacity to leak. On a
  // failed check SecureBytes wipes the unverified plaintext as it goes out of scope.
  SecureBytes plaintext(length);
  if (!gcm_open(key, blob.data(), ciphertext, length, ciphertext + length, plaintext.data()))
    return std::nullopt;
  return plaintext;
}

Status encrypt_file_resource(KeyView key, const std::filesystem::path& source,
                             const std::filesystem::path& destination) {
  auto plaintext = read_file(source);
  if (!plaintext) return fail("Failed to read raw asset for encryption: " + plaintext.error());
  Bytes blob = encrypt_aesgcm(key, *plaintext);

  // An in-place call replaces the file through a rename, so the path holds either the old
  // plaintext or the whole blob at every moment. A file that already exists keeps its mode.
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (auto written = write_file_atomic(destination, blob, mode); !written) {
    return fail("Failed to write encrypted asset: " + written.error());
  }
  return {};
}

std::optional<SecureBytes> decrypt_file_resource(KeyView key, const std::filesystem::path& path) {
  // The blob is opened inside the buffer it was read into: one buffer of the file's size instead
  // of two, which is most of the cost for page-sized images. The buffer wipes its whole
  // allocation, the blob's spare bytes included, when the caller releases it.
  auto buffer = read_file_secure(path);
  if (!buffer || buffer->size() < kBlobOverhead) return std::nullopt;
  std::uint8_t* data = buffer->data();
  std::size_t length = buffer->size() - kBlobOverhead;
  if (!gcm_open(key, data, data + kNonceSize, length, data + kNonceSize + length, data + kNonceSize)) {
    return std::nullopt;
  }
  std::memmove(data, data + kNonceSize, length);
  buffer->resize(length);
  return std::move(buffer).value();
}

}  // namespace quorvel::security
