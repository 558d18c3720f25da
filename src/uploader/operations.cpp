#include "common/one_line.h"
#include "net/activity.h"
#include "uploader/json_out.h"
#include "uploader/texts.h"
#include "uploader/uploader.h"

#include "uploader/transfer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace mavrel::uploader {

namespace {

// The item's path is one of the given paths, or lies below one of them (a folder walk adds the
// names to the folder's path as it was given).
bool is_of(const std::filesystem::path& item_path, const std::vector<std::filesystem::path>& given) {
  const std::string& p = item_path.native();
  for (const auto& g : given) {
    const std::string& root = g.native();
    if (root.empty() || p.compare(0, root.size(), root) != 0) continue;
    if (p.size() == root.size() || root.back() == '/' || p[root.size()] == '/') return true;
  }
  return false;
}

}  // namespace

bool Uploader::all_uploaded_of(const std::vector<std::filesystem::path>& given) const {
  return state_->locked([&](const Synced& s) {
    // A file queued again after a failed run has two items: the later one tells.
    std::map<std::string_view, bool> latest;
    for (const Item& it : s.queue.items()) {
      if (!is_of(it.path, given)) continue;
      latest.insert_or_assign(it.path.native(), meaning(it.status).at_destination);
    }
    return std::all_of(latest.begin(), latest.end(), [](const auto& e) { return e.second; });
  });
}

void Uploader::resume_paused() {
  state_->locked([](Synced& s) { s.queue.resume_paused(); });
  ensure_worker();
}

namespace {

using Clock = std::chrono::steady_clock;

// What the state says of the moment it is read: the clock, and since when the peers have been
// silent (read without the engine's lock).
struct Moment {
  Clock::time_point now;
  std::optional<Clock::time_point> silent_since;
  std::chrono::milliseconds notice;
};

// The speed over the samples of the last SPEED_WINDOW, measured up to `now` rather than up to the
// last frame: when frames stop, it falls to 0 within the window. A window of less than
// SPEED_MIN_SPAN counts as that long. A worker that has ended shows its end's 0.
double speed_now(const RunState& run, Clock::time_point now) {
  if (!run.running) return run.speed;
  const auto first = std::find_if(run.speed_samples.begin(), run.speed_samples.end(),
                                  [&](const auto& sample) { return now - sample.first <= SPEED_WINDOW; });
  if (first == run.speed_samples.end()) return 0;
  const auto span = std::max<Clock::duration>(now - first->first, SPEED_MIN_SPAN);
  return static_cast<double>(run.sent_bytes - first->second) / std::chrono::duration<double>(span).count();
}

// For how many whole seconds the worker's peers have not answered, once that is worth saying.
std::uint64_t no_answer_for(const RunState& run, const Moment& m) {
  if (!run.running || !m.silent_since) return 0;
  const auto silent = m.now - std::max(*m.silent_since, run.worker_started);
  if (silent < m.notice) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(silent).count());
}

// Everything of the state but the items.
StateSnapshot status_of(const Synced& s, const Moment& m) {
  StateSnapshot st;
  st.summary = s.queue.summary();
  st.running = s.run.running;
  st.speed = speed_now(s.run, m.now);
  st.route = s.run.route;
  st.dest_dir = s.dest_dir;
  st.connection_lost = s.run.connection_lost && st.summary.paused > 0;
  st.save_error = s.save_error;
  st.no_answer_for = no_answer_for(s.run, m);
  return st;
}

// The state's stamp: no pass over the items (the queue's version stands for them), since every
// poll of the page reads it.
Uploader::StateStamp stamp_of(const Synced& s, const Moment& m) {
  return Uploader::StateStamp{.items = s.queue.version(),
                              .running = s.run.running,
                              .speed = speed_now(s.run, m.now),
                              .route = s.run.route,
                              .dest = s.dest_dir,
                              .connection_lost = s.run.connection_lost,
                              .save_error = s.save_error,
                              .no_answer_for = no_answer_for(s.run, m)};
}

Moment moment_of(const EngineState& state) {
  return Moment{Clock::now(), state.activity().silent_since(), state.config().no_answer_notice};
}

}  // namespace

void Uploader::retry(std::string_view id) {
  const auto left_open = state_->locked([&](Synced& s) {
    std::optional<std::pair<std::string, std::string>> open;
    const Item* it = s.queue.find(id);
    // A retry starts the upload afresh, so the multipart upload of the failed run would stay open
    // at the store (and billed) with nothing pointing at it. It is aborted now, while the session
    // is still its owner's: under another account's the service would refuse it. (A cancelled
    // run aborts its own.)
    if (it && (it->status == ItemStatus::Error || it->status == ItemStatus::Paused) && it->key && it->upload_id &&
        s.account.gate == UploadGate::Open)
      open.emplace(*it->key, *it->upload_id);
    s.queue.retry(id);
    return open;
  });
  if (left_open) abort_in_background(*state_, left_open->first, left_open->second);
  ensure_worker();
}

void Uploader::cancel(std::string_view id, Queue::CancelAs as) {
  state_->locked([&](Synced& s) {
    if (s.queue.cancel(id, as) == Queue::CancelResult::Cancelled) {
      if (auto t = s.run.cancel_tokens.find(std::string(id)); t != s.run.cancel_tokens.end()) t->second.cancel();
    }
  });
  save_queue();
}

void Uploader::clear_finished() {
  state_->locked([](Synced& s) { s.queue.clear_finished(); });
  save_queue();
}

void Uploader::cancel_all() {
  state_->locked([](Synced& s) {
    s.queue.cancel_all();
    for (auto& [id, token] : s.run.cancel_tokens) token.cancel();
  });
  save_queue();
}

void Uploader::interrupt(std::string_view id) {
  state_->locked([&](Synced& s) {
    if (auto t = s.run.cancel_tokens.find(std::string(id)); t != s.run.cancel_tokens.end()) t->second.cancel();
  });
}

StateSnapshot Uploader::status() const {
  const Moment m = moment_of(*state_);
  return state_->locked([&](const Synced& s) { return status_of(s, m); });
}

StateSnapshot Uploader::snapshot() const {
  const Moment m = moment_of(*state_);
  return state_->locked([&](const Synced& s) {
    StateSnapshot st = status_of(s, m);
    st.items = s.queue.items();
    return st;
  });
}

namespace {

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  if (secs < sys_seconds{}) secs = sys_seconds{};  // a clock set before 1970 reads as 1970
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace

std::string Uploader::report_text() const {
  const auto now = std::chrono::system_clock::now();
  return state_->locked([&](const Synced& s) { return write_report(s.queue.items(), s.dest_dir, now); });
}

std::string write_report(const std::vector<Item>& items, std::string_view dest_dir,
                         std::chrono::system_clock::time_point now) {
  std::string out = std::string(REPORT_TITLE_TEXT) + utc_stamp(now);
  // Names and texts go in with their control characters written out: each line below the title is
  // one item, whatever its name or its error says.
  // One line per item: reserved at once, so that a long queue's report is not copied as it grows.
  std::size_t size = out.size() + dest_dir.size() + 128;
  for (const auto& it : items) size += 48 + it.dest_dir.size() + it.name.size() + (it.error ? it.error->size() : 0);
  out.reserve(size);
  out += '\n';
  out += REPORT_DESTINATION_TEXT;
  out += dest_dir.empty() ? std::string("/") : one_line(dest_dir);
  out += "\n";
  Summary counts;
  for (const auto& it : items) {
    out += '\n';
    append_report_label(out, it);
    count_in(counts, it);
    out += '\t';
    out += std::to_string(it.size);
    out += '\t';
    out += one_line(it.dest_dir);
    out += one_line(it.name);
  }
  out += "\n\n";
  out += report_totals_text(counts.done, counts.skipped, counts.errors, format_size(counts.bytes));
  return out;
}

namespace {

// The snapshot's JSON form around its items, which `items` appends; the rest comes from `st`,
// whose own items are not looked at.
template <class Items>
bool write_state(Items&& items, const StateSnapshot& st, std::string& out) {
  const Summary& m = st.summary;
  const std::size_t start = out.size();
  out += "{\"items\":";
  if (!items(out)) {
    out.resize(start);
    return false;
  }
  out += st.running ? ",\"running\":true" : ",\"running\":false";
  out += ",\"speed\":";
  jsonout::append_double(out, st.speed);
  out += ",\"route\":";
  bool ok = jsonout::append_string(out, st.route);
  out += ",\"dest_dir\":";
  ok &= jsonout::append_string(out, st.dest_dir);
  const std::pair<const char*, std::uint64_t> counts[] = {{",\"summary\":{\"done\":", m.done},
                                                          {",\"bytes\":", m.bytes},
                                                          {",\"skipped\":", m.skipped},
                                                          {",\"errors\":", m.errors},
                                                          {",\"active\":", m.active},
                                                          {",\"paused\":", m.paused}};
  for (const auto& [key, n] : counts) {
    out += key;
    jsonout::append_uint(out, n);
  }
  out += st.connection_lost ? "},\"connection_lost\":true" : "},\"connection_lost\":false";
  // Only while there is one, so that the answer of a queue that is kept is as it always was.
  if (!st.save_error.empty()) {
    out += ",\"save_error\":";
    ok &= jsonout::append_string(out, st.save_error);
  }
  // The same: only while the peers are silent.
  if (st.no_answer_for > 0) {
    out += ",\"no_answer_for\":";
    jsonout::append_uint(out, st.no_answer_for);
  }
  out += "}";
  if (!ok) out.resize(start);
  return ok;
}

}  // namespace

bool write_snapshot_json(const StateSnapshot& s, std::string& out) {
  return write_state([&](std::string& o) { return write_items_json(s.items, o); }, s, out);
}

bool Uploader::write_state_json(std::string& out, StateStamp* stamp) const {
  std::vector<Queue::Text> texts;
  StateSnapshot st;
  const Moment m = moment_of(*state_);
  state_->locked([&](const Synced& s) {
    // Only shared texts are taken under the lock; the items' texts are made again only for the
    // items changed since the last call.
    texts = s.queue.texts();
    st = status_of(s, m);
    if (stamp) *stamp = stamp_of(s, m);
  });
  return write_state(
      [&](std::string& o) {
        join_item_texts(texts, o);
        return true;
      },
      st, out);
}

Uploader::StateStamp Uploader::state_stamp() const {
  const Moment m = moment_of(*state_);
  return state_->locked([&](const Synced& s) { return stamp_of(s, m); });
}

std::string format_size(std::uint64_t n) {
  if (n < 1000) return std::to_string(n) + " bytes";
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1000;
  std::size_t unit = 0;
  while (v >= 1000 && unit + 1 < std::size(units)) {
    v /= 1000;
    ++unit;
  }
  // Rounded from the double's exact value, a tie going to the even digit.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr) + " " + units[unit];
}

std::uint64_t whole_bytes(double v) {
  if (!(v > 0)) return 0;  // negative, zero or not a number
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace mavrel::uploader
