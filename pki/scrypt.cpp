/*
 * Derives a key in three stages: PBKDF2 stretches the password and salt into p lanes, roMix
 * scrambles each lane against a large table, and a second PBKDF2 condenses the mixed lanes into
 * the key. Inside roMix, blockMix chains salsaXor over the 64-byte blocks of a lane. The lanes
 * share one table and one scratch buffer, so they have to run in turn. Working buffers are paired
 * with a Wiped guard that zeroes them on every way out, errors included.
 */
#include "pki/scrypt.h"

#include <memory>
#include <new>
#include <string.h>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/ossl/ossl.h"

namespace pki {

namespace {

// Holds for n in 1..31; the callers use 7, 9, 13 and 18. An n of 0 would shift by the full width,
// which is undefined.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Little-endian whatever the host's order: bytes 78 56 34 12 give 0x12345678.
inline uint32_t load32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void store32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// B = Salsa20/8(B xor X), in place on 16 words.
inline void salsaXor(uint32_t B[16], const uint32_t X[16]) {
  uint32_t x[16];
  // B keeps the xored input while x is scrambled, because the closing addition needs both.
  for (int i = 0; i < 16; ++i) x[i] = B[i] ^= X[i];
  // Two rounds a pass, columns and then rows, so four passes make the eight rounds. Each statement
  // reads words just updated, so their order is fixed.
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= rotl(x[0] + x[12], 7);
    x[8] ^= rotl(x[4] + x[0], 9);
    x[12] ^= rotl(x[8] + x[4], 13);
    x[0] ^= rotl(x[12] + x[8], 18);
    x[9] ^= rotl(x[5] + x[1], 7);
    x[13] ^= rotl(x[9] + x[5], 9);
    x[1] ^= rotl(x[13] + x[9], 13);
    x[5] ^= rotl(x[1] + x[13], 18);
    x[14] ^= rotl(x[10] + x[6], 7);
    x[2] ^= rotl(x[14] + x[10], 9);
    x[6] ^= rotl(x[2] + x[14], 13);
    x[10] ^= rotl(x[6] + x[2], 18);
    x[3] ^= rotl(x[15] + x[11], 7);
    x[7] ^= rotl(x[3] + x[15], 9);
    x[11] ^= rotl(x[7] + x[3], 13);
    x[15] ^= rotl(x[11] + x[7], 18);
    x[1] ^= rotl(x[0] + x[3], 7);
    x[2] ^= rotl(x[1] + x[0], 9);
    x[3] ^= rotl(x[2] + x[1], 13);
    x[0] ^= rotl(x[3] + x[2], 18);
    x[6] ^= rotl(x[5] + x[4], 7);
    x[7] ^= rotl(x[6] + x[5], 9);
    x[4] ^= rotl(x[7] + x[6], 13);
    x[5] ^= rotl(x[4] + x[7], 18);
    x[11] ^= rotl(x[10] + x[9], 7);
    x[8] ^= rotl(x[11] + x[10], 9);
    x[9] ^= rotl(x[8] + x[11], 13);
    x[10] ^= rotl(x[9] + x[8], 18);
    x[12] ^= rotl(x[15] + x[14], 7);
    x[13] ^= rotl(x[12] + x[15], 9);
    x[14] ^= rotl(x[13] + x[12], 13);
    x[15] ^= rotl(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) B[i] += x[i];
}

// BlockMix over 2r blocks of 16 words: Y gets the even results first, then
// the odd ones.
void blockMix(const uint32_t* B, uint32_t* Y, uint32_t r) {
  // The chain starts from the last input block. B and Y must not overlap, since Y is written while
  // later blocks of B are still to be read.
  uint32_t X[16];
  memcpy(X, &B[(2 * r - 1) * 16], sizeof X);
  for (uint32_t i = 0; i < 2 * r; ++i) {
    salsaXor(X, &B[i * 16]);
    // With r = 2, results 0, 1, 2, 3 land in blocks 0, 2, 1, 3.
    memcpy(&Y[(i / 2 + (i & 1) * r) * 16], X, sizeof X);
  }
  ::explicit_bzero(X, sizeof X);
}

inline void xorInto(uint32_t* dst, const uint32_t* src, size_t words) {
  for (size_t i = 0; i < words; ++i) dst[i] ^= src[i];
}

// ROMix on one lane of 128·r bytes; V holds N·32·r words, XY 64·r.
void roMix(unsigned char* lane, uint32_t r, uint64_t N, uint32_t* V, uint32_t* XY) {
  const size_t words = 32 * size_t{r};
  uint32_t* X = XY;
  uint32_t* Y = XY + words;
  for (size_t k = 0; k < words; ++k) X[k] = load32(lane + 4 * k);
  // Two steps a pass let X and Y swap roles without a copy back; N is even, so the result ends in
  // X.
  for (uint64_t i = 0; i < N; i += 2) {
    memcpy(&V[i * words], X, words * 4);
    blockMix(X, Y, r);
    memcpy(&V[(i + 1) * words], Y, words * 4);
    blockMix(Y, X, r);
  }
  for (uint64_t i = 0; i < N; i += 2) {
    // The index is the first word of the last block, reduced modulo N by the mask, which works
    // only for a power of two: N = 1024 keeps the low ten bits.
    uint64_t j = X[(2 * r - 1) * 16] & (N - 1);
    xorInto(X, &V[j * words], words);
    blockMix(X, Y, r);
    j = Y[(2 * r - 1) * 16] & (N - 1);
    xorInto(Y, &V[j * words], words);
    blockMix(Y, X, r);
  }
  for (size_t k = 0; k < words; ++k) store32(lane + 4 * k, X[k]);
}

// Wipes and frees what held material derived from the password.
struct Wiped {
  void* p;
  size_t n;
  // A guard is declared after its buffer, so it is destroyed first and the memory is still there
  // to be zeroed.
  ~Wiped() {
    if (p != nullptr) ::explicit_bzero(p, n);
  }
};

}  // namespace

base::Result<base::Secret> Scrypt(std::string_view password, std::string_view salt, uint64_t N, uint32_t r,
                                  uint32_t p, size_t keyLen) {
  ossl::ClearErrorOnReturn guard;
  if (N < 2 || (N & (N - 1)) != 0) return base::Error::New("scrypt: N must be a power of two greater than 1");
  if (r == 0 || p == 0 || uint64_t{r} * p >= (uint64_t{1} << 30)) {
    return base::Error::New("scrypt: parameters are too large");
  }
  const size_t laneBytes = 128 * size_t{r};
  const size_t words = 32 * size_t{r};
  // Keeps N * words * 4 within size_t. N = 16384 with r = 8 gives 256 words an entry and 16 MiB in
  // all.
  if (N > SIZE_MAX / 4 / words) return base::Error::New("scrypt: parameters are too large");

  std::vector<unsigned char> B(laneBytes * p);
  Wiped wipeB{B.data(), B.size()};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 1,
                        EVP_sha256(), static_cast<int>(B.size()), B.data()) != 1) {
    return base::Error::New("scrypt: " + ossl::TakeError());
  }

  // Left uninitialised, as roMix fills the whole table before reading it, and a failed allocation
  // comes back as null instead of an exception.
  std::unique_ptr<uint32_t[]> V(new (std::nothrow) uint32_t[N * words]);
  if (!V) return base::Error::New(fmt::format("scrypt: cannot reserve {} bytes", N * words * 4));
  Wiped wipeV{V.get(), N * words * 4};
  std::vector<uint32_t> XY(2 * words);
  Wiped wipeXY{XY.data(), XY.size() * 4};
  for (uint32_t i = 0; i < p; ++i) roMix(B.data() + i * laneBytes, r, N, V.get(), XY.data());

  std::string out(keyLen, '\0');
  // The mixed lanes serve as the salt here, so the key depends on all of them.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), B.data(),
                        static_cast<int>(B.size()), 1, EVP_sha256(), static_cast<int>(keyLen),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    ::explicit_bzero(out.data(), out.size());
    return base::Error::New("scrypt: " + ossl::TakeError());
  }
  base::Secret key(out);
  ::explicit_bzero(out.data(), out.size());
  return key;
}

}  // namespace pki
