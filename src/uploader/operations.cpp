#include "uploader/json_out.h"
#include "uploader/uploader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace mavrel::uploader {

void Uploader::resume_paused() {
  {
    std::lock_guard g(mutex_);
    for (auto& it : state_.items)
      if (it.status == ItemStatus::Paused) it.status = ItemStatus::Queued;
  }
  ensure_worker();
}

void Uploader::retry(std::string_view id) {
  {
    std::lock_guard g(mutex_);
    for (auto& it : state_.items) {
      if (it.id != id) continue;
      // A running item already has a task uploading it; queuing it again would start a second
      // upload of the same file beside the first.
      if (it.status != ItemStatus::Running) {
        it.status = ItemStatus::Queued;
        it.error.reset();
        it.loaded = 0;
        it.etags.clear();
        it.key.reset();
        it.upload_id.reset();
      }
      break;
    }
  }
  ensure_worker();
}

void Uploader::cancel(std::string_view id) {
  {
    std::lock_guard g(mutex_);
    auto first = std::find_if(state_.items.begin(), state_.items.end(), [&](const Item& it) { return it.id == id; });
    if (first != state_.items.end()) {
      if (first->status == ItemStatus::Queued || first->status == ItemStatus::Running) {
        first->status = ItemStatus::Cancelled;
        first->error.reset();
        if (auto t = state_.cancel_tokens.find(std::string(id)); t != state_.cancel_tokens.end()) t->second.cancel();
      } else {
        std::erase_if(state_.items, [&](const Item& it) { return it.id == id; });
      }
    }
  }
  save_queue();
}

void Uploader::clear_finished() {
  {
    std::lock_guard g(mutex_);
    std::erase_if(state_.items, [](const Item& it) {
      return it.status == ItemStatus::Done || it.status == ItemStatus::Skipped || it.status == ItemStatus::Error ||
             it.status == ItemStatus::Cancelled;
    });
  }
  save_queue();
}

void Uploader::cancel_all() {
  {
    std::lock_guard g(mutex_);
    for (auto& it : state_.items)
      if (it.status == ItemStatus::Queued || it.status == ItemStatus::Running) it.status = ItemStatus::Cancelled;
    for (auto& [id, token] : state_.cancel_tokens) token.cancel();
  }
  save_queue();
}

StateSnapshot Uploader::snapshot() const {
  StateSnapshot s;
  std::lock_guard g(mutex_);
  s.items.reserve(state_.items.size());
  for (const auto& it : state_.items) {
    s.items.push_back(it);
    switch (it.status) {
      case ItemStatus::Done:
        ++s.summary.done;
        s.summary.bytes += it.size;
        break;
      case ItemStatus::Skipped: ++s.summary.skipped; break;
      case ItemStatus::Error: ++s.summary.errors; break;
      case ItemStatus::Queued:
      case ItemStatus::Running: ++s.summary.active; break;
      case ItemStatus::Paused: ++s.summary.paused; break;
      case ItemStatus::Cancelled: break;
    }
  }
  s.running = state_.running;
  s.speed = state_.speed;
  s.route = state_.route;
  s.dest_dir = state_.dest_dir;
  return s;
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
  std::lock_guard g(mutex_);
  std::string out = "Mavrel \u2014 informe de subida " + utc_stamp(std::chrono::system_clock::now());
  out += "\nDestino: ";
  out += state_.dest_dir.empty() ? "/" : state_.dest_dir;
  out += "\n";
  std::uint64_t done = 0, skipped = 0, errors = 0, bytes = 0;
  for (const auto& it : state_.items) {
    out += '\n';
    switch (it.status) {
      case ItemStatus::Done:
        out += it.verified ? "OK verificado" : "OK";
        ++done;
        bytes += it.size;
        break;
      case ItemStatus::Skipped:
        out += "ya existía";
        ++skipped;
        break;
      case ItemStatus::Error:
        out += "ERROR ";
        out += it.error.value_or("");
        ++errors;
        break;
      default: {
        std::string name(status_debug_name(it.status));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        out += name;
      }
    }
    out += '\t';
    out += std::to_string(it.size);
    out += '\t';
    out += it.dest_dir;
    out += it.name;
  }
  out += "\n\n";
  out += std::to_string(done) + " subidos, " + std::to_string(skipped) + " ya existían, " + std::to_string(errors) +
         " errores, " + format_size(bytes);
  return out;
}

bool write_snapshot_json(const StateSnapshot& s, std::string& out) {
  const std::size_t start = out.size();
  out += "{\"items\":";
  if (!write_items_json(s.items, out)) {
    out.resize(start);
    return false;
  }
  out += s.running ? ",\"running\":true" : ",\"running\":false";
  out += ",\"speed\":";
  jsonout::append_double(out, s.speed);
  out += ",\"route\":";
  bool ok = jsonout::append_string(out, s.route);
  out += ",\"dest_dir\":";
  ok &= jsonout::append_string(out, s.dest_dir);
  const auto& m = s.summary;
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
  out += "}}";
  if (!ok) out.resize(start);
  return ok;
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
