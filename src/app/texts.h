#pragma once
// The shell's own texts: rejections of a call that never reached a command's body, and the
// messages of a start-up that cannot continue. The page never shows the argument texts (it always
// sends the right arguments); they exist for whoever drives the commands by hand.
#include <filesystem>
#include <string>
#include <string_view>

namespace mavrel::app::texts {

// A call whose name is none of the application's commands.
std::string unknown_command(std::string_view name);

// A command argument that is absent from the arguments object.
std::string missing_argument(std::string_view command, std::string_view argument);

// A command argument of another JSON type than the command takes (null included).
// `expected` and `found` name JSON types, e.g. "a string", "a number".
std::string invalid_argument(std::string_view command, std::string_view argument, std::string_view expected,
                             std::string_view found);

// A job on the pool for blocking work that ended with an unhandled failure, or was cancelled.
std::string job_failed(std::string_view job, std::string_view message);
std::string job_cancelled(std::string_view job);

// An asynchronous command whose task ended with an unhandled failure before it could answer.
std::string command_failed(std::string_view command, std::string_view message);

// What get_state answers when an item cannot be written as JSON.
inline constexpr std::string_view invalid_path_text = "path contains invalid UTF-8 characters";

// The application's one-line description (identity.h), naming the host of its service.
std::string app_description(std::string_view service_host);

// Start-up messages on standard error (exit code 101).
inline constexpr std::string_view start_failed = "error al arrancar Mavrel";
std::string invalid_argument_encoding(std::size_t index);

// Another process of the program owns the upload queue of the configuration folder (both modes).
std::string queue_in_use(const std::filesystem::path& config_dir);
// The queue's lock can be taken neither in the configuration folder nor in the run-time folder.
std::string queue_lock_unavailable(const std::filesystem::path& config_dir);
// The stored queue could not be read and the queue starts empty: where the old file was kept (an
// empty `kept_as`: it could not be moved, and `queue_file` will be replaced at the next save).
std::string queue_unreadable(const std::filesystem::path& queue_file, const std::filesystem::path& kept_as);

}  // namespace mavrel::app::texts
