// How ptzd writes a file of its state directory: a temporary file under a
// fresh name, created exclusively and never through a link (mode 0600),
// written whole, fsync, rename over the file, fsync of the directory. A
// kill at any moment leaves either the old file or the new one.
//
// Thread safety: any thread; two writers of the same path at once each
// leave a whole file, the last rename wins.
#pragma once

#include <string>
#include <string_view>

namespace ptzd {

// dir is the directory path lives in (synced after the rename). False with
// the reason ("cannot write <path>: No space left on device"); nothing of
// the attempt is left behind then.
bool write_atomically(const std::string& dir, const std::string& path, std::string_view bytes, std::string& error);

// The names write_atomically gives its temporary files: path + this + ...
// A directory's leftovers of a killed write carry it.
inline constexpr std::string_view temporary_mark = ".tmp-";

}  // namespace ptzd
