// An item's states: the table of which status may become which and why, walked pair by pair; what
// each status means; the status that each outcome of a run leaves; and every change that the
// queue's operations, the restore and a run's end make, held to the table.
#include "uploader/engine_state.h"
#include "uploader/item_states.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;
using S = ItemStatus;

const ItemStatus kAll[] = {S::Queued, S::Running, S::Done, S::Skipped, S::Error, S::Cancelled, S::Paused};
const Change kChanges[] = {Change::Start,  Change::Cancel, Change::Stop,   Change::Resume,
                           Change::Retry,  Change::Refuse, Change::Finish, Change::Restore};

// The names of the changes that take `from` to `to`, joined by blanks.
std::string changes_text(ItemStatus from, ItemStatus to) {
  std::string out;
  for (Change c : kChanges) {
    if (!may_become(from, to, c)) continue;
    if (!out.empty()) out += ' ';
    out += change_name(c);
  }
  return out;
}

TEST(ItemStates, EveryPairOfStatusesIsAllowedOnlyForItsReasons) {
  // expected[from][to], in the enumeration's order: queued, running, done, skipped, error,
  // cancelled, paused.
  const char* const expected[kStatusCount][kStatusCount] = {
      /* queued */ {"Retry Restore", "Start", "", "", "Refuse", "Cancel", "Stop Restore"},
      /* running */ {"", "", "Finish", "Finish", "Finish", "Cancel", "Finish Restore"},
      /* done */ {"Retry", "", "", "", "Refuse", "", "Restore"},
      /* skipped */ {"Retry", "", "", "", "Refuse", "", "Restore"},
      /* error */ {"Retry", "", "", "", "Refuse Restore", "", ""},
      /* cancelled */ {"Retry", "", "Finish", "Finish", "Refuse", "", "Restore"},
      /* paused */ {"Resume Retry", "", "", "", "Refuse", "", "Restore"},
  };
  for (ItemStatus from : kAll) {
    for (ItemStatus to : kAll) {
      SCOPED_TRACE(std::string(status_name(from)) + " -> " + std::string(status_name(to)));
      const std::size_t f = static_cast<std::size_t>(from), t = static_cast<std::size_t>(to);
      EXPECT_EQ(changes_text(from, to), expected[f][t]);
      EXPECT_EQ(changes_between(from, to) != 0, expected[f][t][0] != '\0');
    }
  }
  // Only the worker starts an item, only a run's end finishes one, and a running item is never
  // queued again while its task runs.
  for (ItemStatus from : kAll) {
    EXPECT_EQ(may_become(from, S::Running, Change::Start), from == S::Queued) << status_name(from);
    EXPECT_FALSE(may_become(S::Running, from, Change::Retry)) << status_name(from);
  }
}

TEST(ItemStates, WhatEachStatusMeans) {
  struct Row {
    ItemStatus status;
    const char* name;
    const char* debug_name;
    bool unfinished, active, waiting, at_destination;
    Tally tally;
  };
  const Row rows[] = {
      {S::Queued, "queued", "Queued", true, true, true, false, Tally::Active},
      {S::Running, "running", "Running", true, true, true, false, Tally::Active},
      {S::Done, "done", "Done", false, false, false, true, Tally::Done},
      {S::Skipped, "skipped", "Skipped", false, false, false, true, Tally::Skipped},
      {S::Error, "error", "Error", true, false, false, false, Tally::Errors},
      {S::Cancelled, "cancelled", "Cancelled", false, false, false, false, Tally::None},
      {S::Paused, "paused", "Paused", true, false, true, false, Tally::Paused},
  };
  ASSERT_EQ(std::size(rows), kStatusMeanings.size());
  for (const Row& r : rows) {
    const StatusMeaning& m = meaning(r.status);
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m.status, r.status);
    EXPECT_EQ(m.name, r.name);
    EXPECT_EQ(m.debug_name, r.debug_name);
    EXPECT_EQ(status_from_name(r.name).value(), r.status);
    EXPECT_EQ(is_unfinished(r.status), r.unfinished);
    EXPECT_EQ(m.active, r.active);
    EXPECT_EQ(m.waiting, r.waiting);
    EXPECT_EQ(m.at_destination, r.at_destination);
    EXPECT_EQ(m.tally, r.tally);
    // A press on the row's cross cancels an active item and removes any other; only an item in
    // error offers a retry.
    const std::string actions(m.page_actions);
    EXPECT_EQ(actions.starts_with("cancel"), r.active) << actions;
    EXPECT_EQ(actions.find("retry") != std::string::npos, r.status == S::Error) << actions;
  }
}

TEST(ItemStates, EachOutcomeLeavesItsStatusWhereTheRunStands) {
  using O = ItemOutcome;
  struct Case {
    const char* name;
    ItemOutcome outcome;
    std::optional<ItemStatus> current, cancelled;
  };
  const Case cases[] = {
      {"uploaded", O{O::Uploaded{}}, S::Done, S::Done},
      {"already there", O{O::AlreadyThere{}}, S::Skipped, S::Skipped},
      {"stopped", O{O::Stopped{}}, S::Paused, std::nullopt},
      {"failed", O{O::Failed{"x"}}, S::Error, std::nullopt},
      {"session expired", O{O::SessionExpired{}}, S::Paused, std::nullopt},
      {"connection lost", O{O::ConnectionLost{}}, S::Paused, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_after(RunStanding::Current, c.outcome), c.current);
    EXPECT_EQ(status_after(RunStanding::Cancelled, c.outcome), c.cancelled);
    EXPECT_EQ(status_after(RunStanding::Elsewhere, c.outcome), std::nullopt);
    EXPECT_EQ(c.outcome.succeeded(), c.cancelled.has_value());
    // Whatever it leaves, the table allows.
    if (c.current) {
      EXPECT_TRUE(may_become(S::Running, *c.current, Change::Finish));
    }
    if (c.cancelled) {
      EXPECT_TRUE(may_become(S::Cancelled, *c.cancelled, Change::Finish));
    }
  }
}

Item item(std::string id, ItemStatus status, std::filesystem::path path = "/nowhere/file.mov") {
  Item it = Item::make(std::move(path), std::chrono::system_clock::time_point{} + 100s, 1000, "R/");
  it.id = std::move(id);
  it.status = status;
  return it;
}

// Every status change that the queue's operations make, on an item of each status (with a second
// item of another file bound for the same remote object, which a retry refuses to double), is one
// that the table allows for the operation's reason; an item the operation leaves alone keeps its
// status, and one it removes is gone.
TEST(ItemStates, TheQueuesOperationsChangeStatusesOnlyAsTheTableAllows) {
  struct Operation {
    const char* name;
    std::function<void(Queue&)> run;
    std::set<Change> reasons;
  };
  const Operation operations[] = {
      {"start", [](Queue& q) { (void)q.start_first_queued(); }, {Change::Start}},
      {"resume", [](Queue& q) { q.resume_paused(); }, {Change::Resume}},
      {"resume some", [](Queue& q) { q.resume_paused_if([](const Item&) { return true; }); }, {Change::Resume}},
      {"resume named", [](Queue& q) { (void)q.resume_named(q.items()); }, {Change::Resume}},
      {"retry", [](Queue& q) { q.retry("a"); }, {Change::Retry}},
      {"retry, refused", [](Queue& q) { q.retry("a"); }, {Change::Refuse}},
      {"cancel", [](Queue& q) { (void)q.cancel("a"); }, {Change::Cancel}},
      {"cancel all", [](Queue& q) { q.cancel_all(); }, {Change::Cancel}},
      {"pause", [](Queue& q) { (void)q.pause_queued(); }, {Change::Stop}},
      {"clear", [](Queue& q) { q.clear_finished(); }, {}},
  };
  for (const Operation& op : operations) {
    for (ItemStatus from : kAll) {
      SCOPED_TRACE(std::string(op.name) + " on " + std::string(status_name(from)));
      std::vector<Item> items{item("a", from)};
      // "retry, refused": another local file, queued for the same object, keeps it.
      if (std::string_view(op.name) == "retry, refused") items.push_back(item("b", S::Done, "/elsewhere/file.mov"));
      Queue q(std::move(items));
      op.run(q);
      const Item* after = q.find("a");
      if (!after || after->status == from) continue;  // removed, or left as it was
      bool allowed = false;
      for (Change why : op.reasons) allowed = allowed || may_become(from, after->status, why);
      EXPECT_TRUE(allowed) << "became " << status_name(after->status);
    }
  }
}

// What a restart makes of every stored status, as the table allows it.
TEST(ItemStates, TheRestoreChangesStatusesOnlyAsTheTableAllows) {
  mavrel::testing::TempDir dir;
  const auto file = dir.path() / "clip.mov";
  mavrel::testing::write_file(file, "x");
  for (const bool keep_queued : {false, true}) {
    for (ItemStatus from : kAll) {
      SCOPED_TRACE(std::string(status_name(from)) + (keep_queued ? ", queued kept" : ""));
      Item it = item("a", from, file);
      ASSERT_TRUE(restore_stored_item(it, keep_queued));
      EXPECT_EQ(it.status, restored_status(from, keep_queued));
      EXPECT_TRUE(may_become(from, it.status, Change::Restore));
    }
  }
}

}  // namespace
}  // namespace mavrel::uploader
