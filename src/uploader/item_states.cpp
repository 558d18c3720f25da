#include "uploader/item_states.h"

#include "common/one_line.h"
#include "uploader/item.h"

#include <cstdio>
#include <cstdlib>

namespace mavrel::uploader {
namespace {

constexpr bool in_order() {
  for (std::size_t i = 0; i < kStatusMeanings.size(); ++i)
    if (static_cast<std::size_t>(kStatusMeanings[i].status) != i) return false;
  return true;
}
static_assert(in_order(), "the meanings are in the enumeration's order");

constexpr unsigned bit(Change c) { return 1u << static_cast<unsigned>(c); }

constexpr unsigned kStart = bit(Change::Start), kCancel = bit(Change::Cancel), kStop = bit(Change::Stop),
                   kResume = bit(Change::Resume), kRetry = bit(Change::Retry), kRefuse = bit(Change::Refuse),
                   kFinish = bit(Change::Finish), kRestore = bit(Change::Restore);

// kChanges[from][to]: the changes that take an item of `from` to `to`.
//  - Every status but running may be retried (queued again) or refused (in error): a running item
//    has a task uploading it, which a retry would double.
//  - Only the worker starts an item, and only a queued one.
//  - A run ends only for a running item, or for one cancelled meanwhile whose file got there.
//  - A restore pauses every status but error (which waits for a retry) and queued (kept so when a
//    kept queue comes back).
constexpr unsigned kChanges[kStatusCount][kStatusCount] = {
    //           queued             running  done              skipped           error              cancelled  paused
    /* queued */ {kRetry | kRestore, kStart, 0, 0, kRefuse, kCancel, kStop | kRestore},
    /* running */ {0, 0, kFinish, kFinish, kFinish, kCancel, kFinish | kRestore},
    /* done */ {kRetry, 0, 0, 0, kRefuse, 0, kRestore},
    /* skipped */ {kRetry, 0, 0, 0, kRefuse, 0, kRestore},
    /* error */ {kRetry, 0, 0, 0, kRefuse | kRestore, 0, 0},
    /* cancelled */ {kRetry, 0, kFinish, kFinish, kRefuse, 0, kRestore},
    /* paused */ {kResume | kRetry, 0, 0, 0, kRefuse, 0, kRestore},
};

constexpr std::string_view kChangeNames[kChangeCount] = {"Start",  "Cancel", "Stop",   "Resume",
                                                        "Retry",  "Refuse", "Finish", "Restore"};

}  // namespace

std::string_view status_name(ItemStatus s) { return meaning(s).name; }

std::string_view status_debug_name(ItemStatus s) { return meaning(s).debug_name; }

Result<ItemStatus, std::string> status_from_name(std::string_view name) {
  for (const auto& m : kStatusMeanings)
    if (m.name == name) return m.status;
  std::string msg = "unknown variant `" + std::string(name) + "`, expected one of";
  for (std::size_t i = 0; i < kStatusMeanings.size(); ++i) msg += (i ? ", `" : " `") + std::string(kStatusMeanings[i].name) + "`";
  return err(std::move(msg));
}

std::string_view change_name(Change c) { return kChangeNames[static_cast<std::size_t>(c)]; }

unsigned changes_between(ItemStatus from, ItemStatus to) {
  return kChanges[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

bool may_become(ItemStatus from, ItemStatus to, Change why) { return (changes_between(from, to) & bit(why)) != 0; }

void become(Item& item, ItemStatus to, Change why) {
#ifdef MAVREL_CHECKED
  if (!may_become(item.status, to, why)) {
    std::fprintf(stderr, "mavrel: an item may not become %s from %s by %s\n", status_debug_name(to).data(),
                 status_debug_name(item.status).data(), change_name(why).data());
    std::abort();
  }
#else
  (void)why;
#endif
  item.status = to;
}

ItemStatus restored_status(ItemStatus stored, bool keep_queued) {
  if (stored == ItemStatus::Error) return stored;
  if (keep_queued && stored == ItemStatus::Queued) return stored;
  return ItemStatus::Paused;
}

std::optional<ItemStatus> status_after(RunStanding standing, const ItemOutcome& outcome) {
  if (standing == RunStanding::Elsewhere) return std::nullopt;
  if (std::holds_alternative<ItemOutcome::Uploaded>(outcome.kind)) return ItemStatus::Done;
  if (std::holds_alternative<ItemOutcome::AlreadyThere>(outcome.kind)) return ItemStatus::Skipped;
  if (standing == RunStanding::Cancelled) return std::nullopt;
  if (std::holds_alternative<ItemOutcome::Failed>(outcome.kind)) return ItemStatus::Error;
  return ItemStatus::Paused;  // stopped, an expired session, a lost connection
}

void count_in(Summary& s, const Item& item) {
  switch (meaning(item.status).tally) {
    case Tally::Done:
      ++s.done;
      s.bytes += item.size;
      break;
    case Tally::Skipped: ++s.skipped; break;
    case Tally::Errors: ++s.errors; break;
    case Tally::Active: ++s.active; break;
    case Tally::Paused: ++s.paused; break;
    case Tally::None: break;
  }
}

void append_report_label(std::string& out, const Item& item) {
  const StatusMeaning& m = meaning(item.status);
  out += item.verified && !m.report_verified.empty() ? m.report_verified : m.report;
  if (item.status == ItemStatus::Error) out += one_line(item.error.value_or(""));
}

}  // namespace mavrel::uploader
