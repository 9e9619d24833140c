/*
 * Wraps libcrypto's one-shot digests and random generator, turning their raw bytes into text
 * through one shared hex routine; a libcrypto failure throws, except in the comparison, which
 * answers false.
 */
#include "secret.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace ptzd::http {
namespace {

std::string to_hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * count, '0');
    for (std::size_t i = 0; i < count; ++i) {
        // High half first: 0x3a gives 0x3a >> 4 = 3, then 0x3a & 0x0f = 10, so "3a".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), out, &length, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    // Only the bytes the digest filled count: 32 for SHA-256 make 64 characters, 16 for MD5 make
    // 32.
    return to_hex(out, length);
}

}  // namespace

std::string random_hex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    // RAND_bytes takes an int, so count must fit in one.
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes from the system");
    return to_hex(bytes.data(), count);
}

std::string sha256_hex(std::string_view text) { return digest_hex(EVP_sha256(), text); }
std::string md5_hex(std::string_view text) { return digest_hex(EVP_md5(), text); }

bool same_secret(std::string_view a, std::string_view b) {
    // Compare digests of both, so neither the content nor the length of a
    // secret shows in the time taken.
    unsigned char da[32];
    unsigned char db[32];
    unsigned int la = 0;
    unsigned int lb = 0;
    // A digest that fails counts as a mismatch, so an error never passes for equality.
    if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1)
        return false;
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace ptzd::http
