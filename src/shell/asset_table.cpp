/*
 * Finds, decompresses and types the page files built into the executable. serve maps a request
 * path to a row by trying a fixed list of candidate keys. decompress streams that row's Brotli
 * bytes into a string, and content_type_for picks a type from the file name's extension.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace mavrel::shell {

const AssetRow* AssetTable::find(std::string_view key) const {
  for (const auto& row : rows)
    if (row.key == key) return &row;
  return nullptr;
}

Result<std::string, std::string> decompress(const AssetRow& row) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return err(std::string("out of memory"));
  std::string out;
  const uint8_t* next_in = row.compressed.data();
  size_t avail_in = row.compressed.size();
  std::array<uint8_t, 16384> buf;
  BrotliDecoderResult r;
  // Decoding runs in 16 KB chunks, appending each chunk's output, and repeats while the decoder
  // reports a full buffer; all the input is given at once, so NEEDS_MORE_INPUT means the data
  // ended early.
  do {
    uint8_t* next_out = buf.data();
    size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  const bool done = r == BROTLI_DECODER_RESULT_SUCCESS;
  // The error text comes from the state's error code, so it is read before the state is destroyed.
  std::string why = done ? "" : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  BrotliDecoderDestroyInstance(state);
  if (!done) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) why = "truncated data";
    return err("cannot decompress " + std::string(row.key) + ": " + why);
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},         {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},        {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain"},        {".woff2", "font/woff2"},     {".wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot of the last path part counts: "/a.b/c" has no extension, and "x.min.JS"
  // gives ".JS", which is matched against ".js" with ASCII case ignored.
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (ext.size() != e.size()) continue;
      bool same = true;
      for (size_t i = 0; i < ext.size() && same; ++i)
        same = (ext[i] >= 'A' && ext[i] <= 'Z' ? ext[i] - 'A' + 'a' : ext[i]) == e[i];
      if (same) return type;
    }
  }
  return "application/octet-stream";
}

Result<ServedFile, std::string> serve(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const AssetRow* row = nullptr;
  // For "/about" the keys tried are "/about", "/about.html", "/about/index.html" and then
  // "/index.html"; the first that exists answers.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    row = table.find("/" + candidate);
    if (row) break;
  }
  if (!row) return err(std::string("the page files have no index.html"));
  auto body = decompress(*row);
  if (!body) return err(std::move(body).error());
  return ServedFile{std::string(row->key), std::string(content_type_for(row->key)), std::move(body).value()};
}

}  // namespace mavrel::shell
