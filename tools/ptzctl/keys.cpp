#include "keys.hpp"

#include <poll.h>
#include <unistd.h>

namespace ptzctl {

namespace {

constexpr char esc = 0x1B;
// The pause after an Esc, or inside a sequence, that ends it: terminals
// send a sequence in one piece, people do not type that fast (vim waits
// as long by default).
constexpr int sequence_pause_ms = 100;
// More plain characters than this in one read were pasted, not typed.
constexpr std::size_t most_typed_at_once = 3;

struct Sequence {
    const char* bytes;
    int key;
};
// CSI and SS3 forms as xterm, the Linux console, rxvt and tmux send them.
constexpr Sequence bound_sequences[] = {
    {"\x1b[A", key::up},      {"\x1bOA", key::up},        {"\x1b[B", key::down},
    {"\x1bOB", key::down},    {"\x1b[C", key::right},     {"\x1bOC", key::right},
    {"\x1b[D", key::left},    {"\x1bOD", key::left},      {"\x1b[H", key::home},
    {"\x1bOH", key::home},    {"\x1b[1~", key::home},     {"\x1b[7~", key::home},
    {"\x1b[F", key::end},     {"\x1bOF", key::end},       {"\x1b[4~", key::end},
    {"\x1b[8~", key::end},    {"\x1b[5~", key::page_up},  {"\x1b[6~", key::page_down},
};
constexpr char paste_begin[] = "\x1b[200~";
constexpr char paste_end[] = "\x1b[201~";

// The length of the key that starts at s[at]: 1 for a plain byte, the
// whole sequence after an Esc (CSI: ESC [, parameters, one final byte;
// SS3: ESC O, parameters, one byte; Alt: ESC and a key). 0 when s ends
// inside it.
std::size_t key_length(const std::string& s, std::size_t at) {
    if (s[at] != esc) return 1;
    const std::size_t rest = s.size() - at;
    if (rest < 2) return 0;
    const char second = s[at + 1];
    if (second == '[') {
        std::size_t i = at + 2;
        if (i < s.size() && s[i] == '[') return rest >= 4 ? 4 : 0;  // console F1-F5: ESC [ [ A
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
        return i < s.size() ? i + 1 - at : 0;
    }
    if (second == 'O') {  // parameters too, as in ESC O 2 P (Shift-F1)
        std::size_t i = at + 2;
        while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
        return i < s.size() ? i + 1 - at : 0;
    }
    if (second == esc) {
        const std::size_t inner = key_length(s, at + 1);
        return inner == 0 ? 0 : inner + 1;
    }
    return 2;
}

}  // namespace

bool KeyReader::fill() {
    std::string chunk;
    char buffer[256];
    int timeout = -1;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, timeout);
        if (ready < 0) return false;  // a signal
        if (ready == 0) break;        // the pause that ends a lone Esc or a cut sequence
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        chunk.append(buffer, static_cast<std::size_t>(n));
        // Complete unless it ends inside a sequence.
        std::size_t at = 0;
        while (at < chunk.size()) {
            const std::size_t length = key_length(chunk, at);
            if (length == 0) break;
            at += length;
        }
        if (at == chunk.size()) break;
        timeout = sequence_pause_ms;
    }
    take(chunk);
    return true;
}

void KeyReader::take(const std::string& chunk) {
    std::size_t plain = 0;
    for (std::size_t at = 0, length = 1; at < chunk.size() && length != 0; at += length) {
        length = key_length(chunk, at);
        if (chunk[at] != esc) ++plain;
    }
    const bool pasted = plain > most_typed_at_once;
    for (std::size_t at = 0; at < chunk.size();) {
        const std::size_t length = key_length(chunk, at);
        if (length == 0) {
            // An Esc alone is a key; a sequence cut short is nothing.
            if (chunk.size() - at == 1 && !pasting_) keys_.push_back(key::escape);
            break;
        }
        const std::string bytes = chunk.substr(at, length);
        at += length;
        if (bytes == paste_begin) pasting_ = true;
        if (bytes == paste_end) pasting_ = false;
        if (pasting_ || bytes[0] != esc) {
            if (!pasting_ && !pasted) keys_.push_back(static_cast<unsigned char>(bytes[0]));
            continue;
        }
        for (const Sequence& s : bound_sequences) {
            if (bytes == s.bytes) keys_.push_back(s.key);
        }
    }
}

int KeyReader::next() {
    while (keys_.empty()) {
        if (!fill()) return key::gone;
    }
    const int k = keys_.front();
    keys_.pop_front();
    return k;
}

}  // namespace ptzctl
