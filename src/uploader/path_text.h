#pragma once
// How this engine reads the text of a local path (bytes, "/"-separated): its components with
// repeated separators and "." components left out, as a path library that normalises components
// would give them.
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

}  // namespace mavrel::uploader::pathtext
