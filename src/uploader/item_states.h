#pragma once
// An item's states, in one place: the statuses and what each means (whether the queue file keeps
// it, whether a press cancels it, which count of the summary it falls in, how the report and the
// page's rows show it), which status may become which and why, and how an item's run ends (its
// outcome, and the status that outcome leaves). The queue, the summary, the report, the engine's
// steps and the restore read them here; the page holds its rows' part in a table of its own
// (ui/queue.js), which a window test holds to this one.
#include "common/result.h"
#include "uploader/texts.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mavrel::uploader {

struct Item;

enum class ItemStatus { Queued, Running, Done, Skipped, Error, Cancelled, Paused };
inline constexpr std::size_t kStatusCount = 7;

// The count of the summary that an item of a status falls in.
enum class Tally { None, Done, Skipped, Errors, Active, Paused };

// What a status means.
struct StatusMeaning {
  ItemStatus status = ItemStatus::Queued;
  std::string_view name;        // its JSON name: "queued", ...
  std::string_view debug_name;  // "Queued", ...
  // Kept by the queue file and kept aside for an account: the item has not ended for good.
  bool unfinished = false;
  // Going up or about to: a press on its row cancels it (else removes it), cancelling everything
  // cancels it, and a stop for an account remembers it, to go on when the account is back.
  bool active = false;
  // Going up, about to, or waiting to go on: "Limpiar" keeps it, and its file queued again to the
  // same destination is not added beside it.
  bool waiting = false;
  // Its file is at its destination: what later items of the same file say of it.
  bool at_destination = false;
  Tally tally = Tally::None;
  // The report's label of an item of the status; a verified one takes `report_verified` where the
  // status has one, and one in error adds its error text.
  std::string_view report;
  std::string_view report_verified;
  // The page's row: the icon's class, the label under the name ("{size}", "{loaded}" and
  // "{error}" filled in by the page: sizes in its format, the item's error text or else "Error"),
  // and the buttons it offers, separated by blanks: "cancel" or "remove" for the row's cross (its
  // tooltip "Cancelar" or "Quitar"), "retry" for "Reintentar".
  std::string_view page_icon;
  std::string_view page_label;
  std::string_view page_actions;
};

// Every status's meaning, in the enumeration's order.
inline constexpr std::array<StatusMeaning, kStatusCount> kStatusMeanings{{
    {.status = ItemStatus::Queued,
     .name = "queued",
     .debug_name = "Queued",
     .unfinished = true,
     .active = true,
     .waiting = true,
     .tally = Tally::Active,
     .report = "queued",
     .page_icon = "ico-clock",
     .page_label = "En cola · {size}",
     .page_actions = "cancel"},
    {.status = ItemStatus::Running,
     .name = "running",
     .debug_name = "Running",
     .unfinished = true,
     .active = true,
     .waiting = true,
     .tally = Tally::Active,
     .report = "running",
     .page_icon = "ico-up",
     .page_label = "{loaded} de {size}",
     .page_actions = "cancel"},
    {.status = ItemStatus::Done,
     .name = "done",
     .debug_name = "Done",
     .at_destination = true,
     .tally = Tally::Done,
     .report = REPORT_DONE_TEXT,
     .report_verified = REPORT_VERIFIED_TEXT,
     .page_icon = "ico-ok",
     .page_label = "Subido y verificado · {size}",
     .page_actions = "remove"},
    {.status = ItemStatus::Skipped,
     .name = "skipped",
     .debug_name = "Skipped",
     .at_destination = true,
     .tally = Tally::Skipped,
     .report = REPORT_SKIPPED_TEXT,
     .page_icon = "ico-skip",
     .page_label = "Ya estaba en el destino · {size}",
     .page_actions = "remove"},
    {.status = ItemStatus::Error,
     .name = "error",
     .debug_name = "Error",
     .unfinished = true,
     .tally = Tally::Errors,
     .report = REPORT_ERROR_TEXT,
     .page_icon = "ico-err",
     .page_label = "{error}",
     .page_actions = "retry remove"},
    {.status = ItemStatus::Cancelled,
     .name = "cancelled",
     .debug_name = "Cancelled",
     .tally = Tally::None,
     .report = "cancelled",
     .page_icon = "ico-slash",
     .page_label = "Cancelado",
     .page_actions = "remove"},
    {.status = ItemStatus::Paused,
     .name = "paused",
     .debug_name = "Paused",
     .unfinished = true,
     .waiting = true,
     .tally = Tally::Paused,
     .report = "paused",
     .page_icon = "ico-pause",
     .page_label = "Pendiente de continuar · {size}",
     .page_actions = "remove"},
}};

constexpr const StatusMeaning& meaning(ItemStatus s) { return kStatusMeanings[static_cast<std::size_t>(s)]; }

// "queued", "running", ... (the JSON name).
std::string_view status_name(ItemStatus s);
// "Queued", "Running", ... (the debug name).
std::string_view status_debug_name(ItemStatus s);
// Exact, case-sensitive match of the JSON names; the failure names the text and the accepted names.
Result<ItemStatus, std::string> status_from_name(std::string_view name);

// Queued, running, in error or paused: what the queue file keeps.
inline bool is_unfinished(ItemStatus s) { return meaning(s).unfinished; }

// Why an item's status changes.
enum class Change {
  Start,    // the worker starts the first queued item
  Cancel,   // the user cancels it, or everything
  Stop,     // a stop for an account (a sign-out, a sign-in, an expired session) or a lost
            // connection pauses what waits for its turn
  Resume,   // a paused item goes on
  Retry,    // the user retries it: queued again, its upload forgotten
  Refuse,   // another local file of the queue is bound for the same remote object
  Finish,   // its run ended (see status_after)
  Restore,  // read back from a file by a restart or a sign-in (see restored_status)
};
inline constexpr std::size_t kChangeCount = 8;
std::string_view change_name(Change c);

// The changes that may take an item of `from` to `to`, as a set of bits (1 << Change); 0: none
// may. A status may "become" itself: a retry of a queued item forgets its upload, and the restore
// keeps a paused one paused.
unsigned changes_between(ItemStatus from, ItemStatus to);
bool may_become(ItemStatus from, ItemStatus to, Change why);
// Sets the item's status for the reason given. A change that the table does not allow is a fault
// of the engine's: a checked build (the sanitizers') stops there, naming it; the program makes it
// as asked.
void become(Item& item, ItemStatus to, Change why);

// What a restart (or a sign-in taking back a kept queue) makes of a stored status: an item in error
// stays in error, waiting for a retry; a queued one stays queued with `keep_queued`; any other is
// paused.
ItemStatus restored_status(ItemStatus stored, bool keep_queued);

// Where an item stands for the run that started it, when that run ends (EngineState::finish_item).
enum class RunStanding {
  Current,    // still this run's: running with the run's token
  Cancelled,  // this run's, cancelled by the user meanwhile
  Elsewhere,  // gone, or no longer this run's (queued again by a retry, or started by a later run)
};

// How an item's run ended: one of these.
struct ItemOutcome {
  struct Uploaded {};      // the store holds the file
  struct AlreadyThere {};  // skipped: a file of its name and size is at the destination
  struct Stopped {};       // its PUTs were stopped by its token, with no failure of their own
  struct Failed {
    std::string text;  // the item's error text
  };
  // The service said that the session has run out: the item and the rest of the queue wait,
  // paused, and nothing starts until someone signs in.
  struct SessionExpired {};
  // The service or the store could not be reached: the item and the queued ones wait, paused,
  // instead of failing one by one.
  struct ConnectionLost {};
  std::variant<Uploaded, AlreadyThere, Stopped, Failed, SessionExpired, ConnectionLost> kind;

  // The file is at its destination: uploaded or skipped.
  bool succeeded() const {
    return std::holds_alternative<Uploaded>(kind) || std::holds_alternative<AlreadyThere>(kind);
  }
};

// The status that an outcome leaves for the run's standing, by Change::Finish; nothing: the item
// stays as it is. A current run's item becomes done, skipped, in error or paused (a stop, an
// expired session, a lost connection); a success stands even for an item cancelled meanwhile,
// whereas a failure leaves it cancelled; an item that is no longer the run's is not touched.
std::optional<ItemStatus> status_after(RunStanding standing, const ItemOutcome& outcome);

// The counts over a list of items that the state and the report give: cancelled items count in none.
struct Summary {
  std::uint64_t done = 0;
  std::uint64_t bytes = 0;  // the sizes of the done items
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::uint64_t active = 0;
  std::uint64_t paused = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};
// Counts the item where its status's tally says.
void count_in(Summary& summary, const Item& item);

// Appends the report's label of the item: "OK verificado", "ya existía", "ERROR " and its error
// text on one line, ...
void append_report_label(std::string& out, const Item& item);

}  // namespace mavrel::uploader
