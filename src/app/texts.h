#pragma once
// What a person reads of the application, in one place: rejections of a call that never reached a
// command's body, the messages of a start-up that cannot continue, the command-line mode's lines
// on standard error, and the application's one-line description. The page never shows the
// argument texts (it always sends the right arguments); they exist for whoever drives the commands
// by hand.
#include <cstddef>
#include <cstdint>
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

// An asynchronous command whose task ended with an unhandled failure before it could answer, or
// that found no run time to run on.
std::string command_failed(std::string_view command, std::string_view message);
inline constexpr std::string_view no_run_time = "no run time";

// What get_state answers when an item cannot be written as JSON.
inline constexpr std::string_view invalid_path_text = "path contains invalid UTF-8 characters";

// The application's one-line description (identity.h), naming the host of its service.
std::string app_description(std::string_view service_host);

// Start-up messages on standard error (exit code 101).
inline constexpr std::string_view start_failed = "error al arrancar Mavrel";
std::string invalid_argument_encoding(std::size_t index);
std::string runtime_failed(std::string_view why);
// A failure that carries no description of its own.
inline constexpr std::string_view unexpected_failure = "Mavrel: unexpected failure";

// Another process of the program owns the upload queue of the configuration folder (both modes).
std::string queue_in_use(const std::filesystem::path& config_dir);
// The queue's lock can be taken neither in the configuration folder nor in the run-time folder.
std::string queue_lock_unavailable(const std::filesystem::path& config_dir);
// The stored queue could not be read and the queue starts empty: where the old file was kept (an
// empty `kept_as`: it could not be moved, and `queue_file` will be replaced at the next save).
std::string queue_unreadable(const std::filesystem::path& queue_file, const std::filesystem::path& kept_as);

// The command-line mode. Its progress line: how many items are in flight, and how long the
// server has given no answer (between the figures, " · ").
std::string in_progress(std::uint64_t active);
std::string no_answer_for(std::uint64_t seconds);
// --login without its two values.
inline constexpr std::string_view login_usage = "--login email pass";
// A sign-in, or a session, that fails (`why`: the service client's text, or the engine's).
std::string login_failed(std::string_view why);
std::string session_failed(std::string_view why);
// A path given that adds nothing, and why.
std::string left_out(std::string_view path, std::string_view why);
// How many files the run queued, and where they go.
std::string queued(std::size_t added, std::string_view dest);
// A run that ended for a lost connection, its files paused.
inline constexpr std::string_view connection_lost =
    "Sin conexión con el servidor. Los archivos pendientes quedan en pausa: repite la orden para continuar.";

}  // namespace mavrel::app::texts
