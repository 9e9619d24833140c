// Small pieces over OpenSSL's libcrypto that every check of a secret uses:
// random tokens, digests in hex, and comparison in constant time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ptzd::http {

// count random bytes from the operating system's generator, in lower-case
// hex (2 * count characters). Throws when the generator fails.
std::string random_hex(std::size_t count);

std::string sha256_hex(std::string_view text);
std::string md5_hex(std::string_view text);

// True when a and b are equal, in a time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace ptzd::http
