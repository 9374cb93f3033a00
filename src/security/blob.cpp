#include "security/blob.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "security/format_detail.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"
#include "support/read_ahead.hpp"

namespace quorvel::security {

namespace {

// AES-GCM cannot encrypt more than 2^36 - 32 bytes under one nonce.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

[[noreturn]] void encryption_failed() {
  std::fputs("Encryption failed\n", stderr);
  std::abort();
}

// EVP update calls take an int length; larger buffers go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// AES-256-GCM under the key with a 12-byte nonce (the cipher's default length).
CipherContext gcm_context(KeyView key, const std::uint8_t* nonce, bool encrypt) {
  static_assert(kNonceSize == 12);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}

// Runs `length` bytes from `in` through the cipher into `out` (the same pointer, or buffers that
// do not overlap).
bool cipher_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
  for (std::size_t done = 0; done < length;) {
    const std::size_t slice = std::min(kSlice, length - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(slice)) != 1) return false;
    done += slice;
  }
  return true;
}

// Checks the tag once every byte went through the cipher. The tag is copied because the control
// call takes a non-const pointer.
bool gcm_verify(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag_bytes) {
  std::uint8_t tag[kTagSize];
  std::copy_n(tag_bytes, kTagSize, tag);
  std::uint8_t none[16];
  int tail = 0;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, none, &tail) == 1;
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

  CipherContext ctx = gcm_context(key, nonce, true);
  std::uint8_t none[16];
  int tail = 0;
  if (!ctx || !cipher_update(ctx.get(), plaintext.data(), plaintext.size(), out) ||
      EVP_EncryptFinal_ex(ctx.get(), none, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    encryption_failed();
  }
  return blob;
}

namespace {

// Opens a blob into the first bytes of `out`, which holds at least the plaintext's length; true
// only when the tag verifies.
bool open_into(KeyView key, std::span<const std::uint8_t> blob, SecureBytes& out) {
  const std::size_t length = blob.size() - kBlobOverhead;
  const std::uint8_t* ciphertext = blob.data() + kNonceSize;
  CipherContext ctx = gcm_context(key, blob.data(), false);
  return ctx && cipher_update(ctx.get(), ciphertext, length, out.data()) &&
         gcm_verify(ctx.get(), ciphertext + length);
}

}  // namespace

std::optional<SecureBytes> decrypt_aesgcm(KeyView key, std::span<const std::uint8_t> blob) {
  if (blob.size() < kBlobOverhead) return std::nullopt;
  // Exactly the plaintext's length, so the caller's buffer has no spare capacity to leak, and not
  // zero-filled first: the cipher writes every byte. On a failed check SecureBytes wipes the
  // unverified plaintext as it goes out of scope.
  SecureBytes plaintext(blob.size() - kBlobOverhead);
  if (!open_into(key, blob, plaintext)) return std::nullopt;
  return plaintext;
}

Status encrypt_file_resource(KeyView key, const std::filesystem::path& source,
                             const std::filesystem::path& destination) {
  auto plaintext = read_file(source);
  if (!plaintext) return fail("Failed to read raw asset for encryption: " + plaintext.error());
  Bytes blob = encrypt_aesgcm(key, *plaintext);

  // An in-place call replaces the file through a rename, so the path holds either the old
  // plaintext or the whole blob at every moment. A file that already exists keeps its mode; a new
  // one is the user's alone.
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (auto written = write_file_atomic(destination, blob, mode); !written) {
    return fail("Failed to write encrypted asset: " + written.error());
  }
  return {};
}

std::optional<SecureBytes> decrypt_file_resource(KeyView key, const std::filesystem::path& path) {
  // Opened once and read only through this descriptor: whatever is put at the path afterwards is
  // never looked at, and a FIFO, a device or a link there is refused at once instead of blocking the
  // caller or filling its memory.
  auto file = open_regular_file(AT_FDCWD, path, kMaxPageFileSize);
  if (!file) return std::nullopt;
  const int fd = file->fd.get();
  const auto size = static_cast<std::size_t>(file->size);
  if (size < kBlobOverhead) return std::nullopt;
  test_event("decrypt_file_resource.reading");

  // The file is read with plain reads, not mapped: a file cut short underneath (another program, a
  // dying disk, a network file system) is then a short read and an ordinary failure, where a
  // mapping would end the program with a bus error. The nonce goes into a buffer of its own and
  // the rest straight into the result, which is decrypted in place, slice by slice as the reads
  // arrive, so the copy out of the page cache overlaps the cipher. The plaintext is written once,
  // into the buffer the caller gets; the buffer wipes its whole allocation when released.
  std::uint8_t nonce[kNonceSize];
  if (!read_exactly_at(fd, nonce, kNonceSize, 0)) return std::nullopt;
  const std::size_t length = size - kBlobOverhead;
  // A buffer of the file's size, as the blob held in memory would take; its spare bytes at the end
  // (the tag, then room the nonce would have taken) are wiped with it.
  SecureBytes plaintext(size);
  // Declared after the buffer, so that no read into it outlives it on any way out.
  ReadAhead reads(fd, plaintext.data(), length + kTagSize, static_cast<off_t>(kNonceSize));
  CipherContext ctx = gcm_context(key, nonce, false);
  if (!ctx) return std::nullopt;
  for (std::size_t done = 0; done < length;) {
    const std::size_t end = std::min(length, done + ReadAhead::kSlice);
    if (!reads.wait_for(end) ||
        !cipher_update(ctx.get(), plaintext.data() + done, end - done, plaintext.data() + done)) {
      return std::nullopt;
    }
    done = end;
  }
  if (!reads.wait_for(length + kTagSize) || !gcm_verify(ctx.get(), plaintext.data() + length)) {
    return std::nullopt;
  }
  plaintext.resize(length);
  return plaintext;
}

}  // namespace quorvel::security
