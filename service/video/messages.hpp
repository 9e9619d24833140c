// How the video process talks to ptzd: on its standard output, a sequence
// of messages, each a kind byte, a length (4 bytes, big-endian) and that
// many bytes. ptzd gives it the stream's address on its standard input
// (one line, then end of file) and nothing else: no descriptor of the
// line, the state directory or the users, no environment of ptzd's.
//
// ptzd trusts none of it: a kind it does not know, a length over
// most_message_bytes or a codec that is not H.264 ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ptzd::video {

enum class Kind : std::uint8_t {
    codec = 'C',     // the MSE codec string, "avc1.42E01E", before the init segment
    init = 'I',      // the fragmented MP4's init segment (ftyp and moov)
    key = 'K',       // a fragment (moof and mdat) that begins with a keyframe
    fragment = 'F',  // any other fragment
    failed = 'E',    // why the stream ends (text); the process exits after it
    unsupported = 'U',  // likewise, for a stream whose video is not H.264
};

inline constexpr std::size_t header_bytes = 5;
inline constexpr std::size_t most_message_bytes = std::size_t{4} * 1024 * 1024;

// Exit statuses of the video process besides 0 (the stream ended).
inline constexpr int exit_failed = 1;       // the stream failed or never came
inline constexpr int exit_unsupported = 3;  // its video is not H.264: no use retrying soon
inline constexpr int exit_usage = 2;

}  // namespace ptzd::video
