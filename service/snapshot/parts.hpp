// What an encoder's pictures may be, and an MJPEG stream's body taken
// apart part by part: shared by the one-picture fetch and the stream
// reader (fetch.cpp). Pure: bytes in, pictures or the reason for none out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "snapshot/fetch.hpp"

namespace ptzd::snapshot {

// The picture types a console may show, with the bytes each one starts with.
struct ImageType {
    std::string_view name;
    std::string_view magic;
};
constexpr std::array<ImageType, 2> image_types{{
    {"image/jpeg", std::string_view("\xFF\xD8\xFF", 3)},
    {"image/png", std::string_view("\x89PNG\r\n\x1A\n", 8)},
}};

// The picture type whose first bytes these are.
inline const ImageType* sniffed(std::string_view bytes) {
    for (const ImageType& image : image_types) {
        if (bytes.substr(0, image.magic.size()) == image.magic) return &image;
    }
    return nullptr;
}

// The delimiter lines a boundary may stand for: "--frame" for "frame";
// for a boundary that holds the "--" already, the boundary itself too.
inline std::vector<std::string> delimiters_of(const std::string& boundary) {
    std::vector<std::string> out{"--" + boundary};
    if (boundary.rfind("--", 0) == 0) out.push_back(boundary);
    return out;
}

// An MJPEG stream's body taken apart as it arrives: a delimiter line, the
// part's headers, its bytes (as long as its Content-Length says, or up to
// the next delimiter), and so on. Every part is checked before it is
// handed on; the first one that breaks a rule ends the stream.
class Parts {
public:
    Parts(const std::string& boundary, std::size_t largest) : delimiters_(delimiters_of(boundary)), largest_(largest) {}

    // More of the body. False with the reason once the stream breaks a
    // rule; finished() once its closing delimiter came.
    bool feed(std::string_view bytes, std::vector<Picture>& out, std::string& error) {
        pending_.append(bytes);
        for (;;) {
            if (finished_) return true;
            const Step step = at_ == At::delimiter ? delimiter(error)
                            : at_ == At::headers   ? headers(error)
                                                   : body(out, error);
            if (step == Step::broken) return false;
            if (step == Step::more) return true;
        }
    }
    bool finished() const { return finished_; }

private:
    enum class At { delimiter, headers, body };
    enum class Step { done, more, broken };
    static constexpr std::size_t most_header_bytes = std::size_t{16} * 1024;

    Step delimiter(std::string& error) {
        for (;;) {
            const auto end = pending_.find("\r\n");
            if (end == std::string::npos) {
                if (pending_.size() <= most_header_bytes) return Step::more;
                error = "no boundary line where one belongs";
                return Step::broken;
            }
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
            if (line.empty()) continue;  // the CRLF after a part's bytes
            for (const std::string& d : delimiters_) {
                if (line == d + "--") {
                    finished_ = true;
                    return Step::done;
                }
                if (line == d) {
                    at_ = At::headers;
                    return Step::done;
                }
            }
            // Before the first part a preamble may stand; after it, no.
            if (seen_part_) {
                error = "a part ended without its boundary";
                return Step::broken;
            }
        }
    }

    Step headers(std::string& error) {
        const auto end = pending_.find("\r\n\r\n");
        // A part without headers: the blank line at once.
        const bool none = pending_.rfind("\r\n", 0) == 0;
        if (end == std::string::npos && !none) {
            if (pending_.size() <= most_header_bytes) return Step::more;
            error = "part headers larger than " + std::to_string(most_header_bytes / 1024) + " KiB";
            return Step::broken;
        }
        const std::string text = none ? std::string() : text::lower(pending_.substr(0, end));
        pending_.erase(0, none ? 2 : end + 4);
        type_.clear();
        length_.reset();
        std::size_t start = 0;
        while (start < text.size()) {
            const auto stop = std::min(text.find("\r\n", start), text.size());
            const std::string line = text.substr(start, stop - start);
            start = stop + 2;
            const auto colon = line.find(':');
            if (colon == std::string::npos) {
                error = "a part header without a colon";
                return Step::broken;
            }
            const std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            if (name == "content-type") {
                type_ = value.substr(0, std::min(value.find(';'), value.size()));
                type_.erase(type_.find_last_not_of(" \t") + 1);
            } else if (name == "content-length") {
                if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) {
                    error = "a part's Content-Length is no number";
                    return Step::broken;
                }
                length_ = std::stoull(value);
            }
        }
        if (!type_.empty() && std::none_of(image_types.begin(), image_types.end(),
                                           [&](const ImageType& t) { return t.name == type_; })) {
            error = "a part of type " + type_.substr(0, 64) + ", not image/jpeg or image/png";
            return Step::broken;
        }
        if (length_ && *length_ > largest_) {
            error = too_large();
            return Step::broken;
        }
        at_ = At::body;
        searched_ = 0;
        return Step::done;
    }

    Step body(std::vector<Picture>& out, std::string& error) {
        std::size_t size = 0;
        std::size_t skip = 0;
        if (length_) {
            if (pending_.size() < *length_) return Step::more;
            size = skip = *length_;
        } else {
            // Each byte is looked at about once: the search goes on where
            // the last one left off, less what a delimiter cut in two needs.
            std::size_t found = std::string::npos;
            for (const std::string& d : delimiters_) found = std::min(found, pending_.find("\r\n" + d, searched_));
            if (found == std::string::npos) {
                const std::size_t margin = 2 + delimiters_.front().size();
                searched_ = pending_.size() > margin ? pending_.size() - margin : 0;
                if (pending_.size() <= largest_ + 2 + delimiters_.front().size()) return Step::more;
                error = too_large();
                return Step::broken;
            }
            if (found > largest_) {
                error = too_large();
                return Step::broken;
            }
            size = found;
            skip = found + 2;
        }
        const std::string_view bytes(pending_.data(), size);
        const ImageType* image = sniffed(bytes);
        if (image == nullptr || (!type_.empty() && image->name != type_)) {
            error = "a part that is no " + (type_.empty() ? std::string("image/jpeg or image/png") : type_);
            return Step::broken;
        }
        out.push_back(Picture{std::string(image->name), std::string(bytes), true});
        pending_.erase(0, skip);
        seen_part_ = true;
        at_ = At::delimiter;
        return Step::done;
    }

    std::string too_large() const { return "a part larger than " + std::to_string(largest_ / 1024) + " KiB"; }

    const std::vector<std::string> delimiters_;
    const std::size_t largest_;
    std::string pending_;  // received, not yet taken apart
    At at_ = At::delimiter;
    std::string type_;     // the part's declared type, lower case; empty: none declared
    std::optional<std::size_t> length_;
    std::size_t searched_ = 0;  // where the part's bytes hold no delimiter
    bool seen_part_ = false;
    bool finished_ = false;
};

}  // namespace ptzd::snapshot
