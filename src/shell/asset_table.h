#pragma once
// The page files built into the executable, each stored Brotli-compressed, and how the window's
// local origin serves them.
#include "common/result.h"

#include <span>
#include <string>
#include <string_view>

namespace mavrel::shell {

struct AssetRow {
  std::string_view key;                       // the file's path in the page folder, with a leading "/"
  std::span<const unsigned char> compressed;  // its bytes, Brotli-compressed
};

struct AssetTable {
  std::span<const AssetRow> rows;
  std::string_view script_digest;  // SHA-256 of /app.js in a content security policy's form

  // The row with exactly this key, or null.
  const AssetRow* find(std::string_view key) const;
};

// The table that the build made from ui/.
const AssetTable& embedded_assets();

// The file's bytes, decompressed.
Result<std::string, std::string> decompress(const AssetRow& row);

// The content type for a file name, from its extension.
std::string_view content_type_for(std::string_view path);

struct ServedFile {
  std::string key;           // the row that answered
  std::string content_type;
  std::string body;          // decompressed
};

// Answers a request for a path under the local origin: one leading "/" is dropped and an empty
// path stands for index.html; a path that names no file is tried with ".html" and "/index.html"
// added, then falls back to index.html. Fails only when the table has no index.html or a row does
// not decompress.
Result<ServedFile, std::string> serve(const AssetTable& table, std::string_view request_path);

}  // namespace mavrel::shell
