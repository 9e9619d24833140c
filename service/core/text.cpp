/*
 * Byte-wise helpers for case folding, hexadecimal digits, %XX decoding and a check on what may be
 * shown. Both public decoders run one hidden loop and differ only in what a broken escape does;
 * that loop reads its digits through hex_digit().
 */
#include "text.hpp"

#include <algorithm>
#include <cctype>

namespace ptzd::text {

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower() is undefined for a negative char, so each byte goes in as unsigned.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool iequal(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

// %XX undone; a broken escape kept as written, or (strict) nothing.
std::optional<std::string> decoded(std::string_view text, bool strict) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the '%': in "%4" i + 2 equals the size, so nothing past the
        // end is read.
        const bool escape = text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                            hex_digit(text[i + 2]) >= 0;
        if (escape) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            // Skips both digits. The decoded byte is not looked at again, so "%2541" gives "%41"
            // and not "A".
            i += 2;
        } else if (text[i] == '%' && strict) {
            return std::nullopt;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string percent_decoded(std::string_view text) { return *decoded(text, false); }

std::optional<std::string> percent_decoded_strictly(std::string_view text) { return decoded(text, true); }

bool printable(std::string_view text, std::size_t longest) {
    if (text.empty() || text.size() > longest) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

}  // namespace ptzd::text
