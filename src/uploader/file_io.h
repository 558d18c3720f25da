#pragma once
// Whole-file reads and synced writes for the engine's small files, without exceptions.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mavrel::uploader::fileio {

// The whole content, or nothing when the file cannot be opened or read (a folder included).
std::optional<std::string> read_whole(const std::filesystem::path& path);

// Creates or truncates the file, writes the whole text and flushes it to disk. False on any failure,
// after which the file may hold part of the text.
bool write_synced(const std::filesystem::path& path, std::string_view text);

}  // namespace mavrel::uploader::fileio
