#pragma once
// How this engine reads the text of a local path (bytes, "/"-separated): its components with
// repeated separators and "." components left out, as a path library that normalises components
// would give them.
#include "common/utf8.h"

#include <string>
#include <string_view>
#include <vector>

namespace mavrel::uploader::pathtext {

struct Components {
  bool root = false;                    // the path begins with "/"
  std::vector<std::string_view> parts;  // the components after the root; a leading "." is kept
};

inline Components components(std::string_view p) {
  Components c;
  c.root = !p.empty() && p.front() == '/';
  bool first = true;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    // "." is dropped everywhere except as the first component of a relative path.
    if (!part.empty() && (part != "." || (first && !c.root && i == 0))) c.parts.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return c;
}

// The file or folder name that a path ends in: its last component when that is a plain name;
// empty when it ends in ".." or "." or has no component at all (a root, an empty path).
inline std::string_view final_component(std::string_view p) {
  // The last component that is neither empty nor ".", read from the end (what components() would
  // give last: a "." kept at the front of a relative path is no plain name either).
  std::size_t end = p.size();
  while (end > 0) {
    const std::size_t slash = p.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = p.substr(start, end - start);
    if (!part.empty() && part != ".") return part == ".." ? std::string_view() : part;
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return {};
}

// The remote name of a local file or folder name. A name that is valid text is its own remote
// name. In one that is not (a card written under another system's encoding), each byte that is
// not text becomes a visible mark, and so does "%" ("caf\xE9%.mov" gives "caf%E9%25.mov"), so that
// two such names never share a remote name. Only such a name can still meet a valid one spelt
// like its marks (a file really named "caf%E9.mov"): the queue ends the later of the two in error
// rather than let both become one object.
inline std::string remote_name(std::string_view name) {
  return utf8::valid(name) ? std::string(name) : utf8::escape(name);
}

// A local path as text that can travel through JSON (the queue file, the page) and come back as
// the same bytes. A path that is valid UTF-8 is its own text. Any other is written as NUL followed
// by its escaped bytes: NUL is the one character no path can hold, so the form can never be taken
// for the name of another file, and a reader that does not know it sees an empty path (no file
// there) and leaves the item out rather than upload something else.
inline constexpr char kBytesMark = '\0';

inline std::string path_to_text(std::string_view path) {
  if (utf8::valid(path)) return std::string(path);
  std::string out(1, kBytesMark);
  out += utf8::escape(path);
  return out;
}

// The path bytes of a text that path_to_text made; any other text is taken unchanged (so a text
// that begins with NUL but is not such a text still names no file).
inline std::string path_from_text(std::string_view text) {
  if (!text.empty() && text.front() == kBytesMark) {
    auto bytes = utf8::unescape(text.substr(1));
    // Only what path_to_text could have written: bytes that are not text and hold no NUL.
    if (bytes && !utf8::valid(*bytes) && bytes->find('\0') == std::string::npos) return std::move(*bytes);
  }
  return std::string(text);
}

}  // namespace mavrel::uploader::pathtext
