// The end of the real window process: a change made just before the window closes (by the user,
// or by SIGTERM) is on disk when the process has ended, and a restart finds it. The executable
// runs in a child process under Xvfb, is clicked with the real pointer (XTest) and is closed as a
// user or a session manager would close it.
#include "support/child_process.h"
#include "support/page_window.h"
#include "support/small_disk.h"
#include "uploader/item_states.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>


namespace {

using mavrel::testing::ChildOptions;
using mavrel::testing::ChildResult;
using mavrel::testing::read_file;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using mavrel::testing::ask_to_close;
using mavrel::testing::click_in;
using mavrel::testing::move_pointer;
using mavrel::testing::other_process_window;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;  // in the top-level window
};

// The pixels of a part of a window, as the X server has them.
std::optional<std::vector<char>> pixels(unsigned long w, const Rect& r) {
  return mavrel::testing::window_pixels(w, r.x, r.y, r.w, r.h);
}

class WindowEnd : public mavrel::testing::PageWindow {};

TEST_F(WindowEnd, AChangeMadeJustBeforeTheWindowEndsIsFoundAfterARestart) {
  // An item in error and paused ones, and two ways a change can still be missing from the disk
  // when the window ends:
  // - waiting: the user cancels a paused item and at once presses "Limpiar"; the first save is
  //   written at once, the second waits in the group commit; the window ends the moment its status
  //   line shows the queue cleared;
  // - failed: the disk is full when the user presses "Limpiar", so its save fails (the user is
  //   told); there is room again before the window ends.
  const auto ids = restore_queue(6, 1000, [](std::size_t i) {
    return i == 0 ? mavrel::uploader::ItemStatus::Error : mavrel::uploader::ItemStatus::Paused;
  });
  const std::string queue = read_file(config_dir / "pc-queue.json");

  // Where the page shows what is clicked and watched: measured on the same page in a window of
  // the test's own, of the same size, over the same queue.
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  move_pointer(1279, 1023);  // the pointer away from any window
  ASSERT_TRUE(wait_js("document.querySelector('[data-act=\"clear\"]') && "
                      "document.querySelector('[data-act=\"cancel\"][data-id=\"" + ids[1] + "\"]')"));
  js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
  auto rect_of = [&](const std::string& selector) {
    const json b = js("const b = document.querySelector(" + json(selector).dump() +
                      ").getBoundingClientRect(); return [b.left, b.top, b.width, b.height].map(Math.round);");
    const auto [vx, vy] = view_origin();
    const auto [tx, ty] = window_origin();
    return Rect{b[0].get<int>() + vx - tx, b[1].get<int>() + vy - ty, b[2].get<int>(), b[3].get<int>()};
  };
  const Rect cancel = rect_of("[data-act=\"cancel\"][data-id=\"" + ids[1] + "\"]");
  const Rect clear = rect_of("[data-act=\"clear\"]");
  const Rect status = rect_of("#status");
  // Where the test clicks: the child's page is taken as ready once both buttons are drawn there
  // (not plain background) and two looks in a row show the same pixels.
  const std::vector<Rect> watched = {cancel, clear};
  std::vector<std::vector<char>> last;
  auto buttons_drawn = [&](unsigned long w) {
    std::vector<std::vector<char>> now;
    for (const Rect& r : watched) {
      auto p = pixels(w, r);
      if (!p) return false;
      now.push_back(std::move(*p));
    }
    bool drawn = true;
    for (const auto& p : now) {
      bool plain = true;
      for (std::size_t i = sizeof(unsigned long); i < p.size() && plain; i += sizeof(unsigned long))
        plain = std::memcmp(p.data(), p.data() + i, sizeof(unsigned long)) == 0;
      drawn = drawn && !plain;
    }
    const bool settled = drawn && now == last;
    last = std::move(now);
    return settled;
  };
  const auto size = window_allocation();  // width, height
  close();

  enum class End { Closed, Signalled };
  enum class Change { Waiting, Failed };
  for (const Change change : {Change::Waiting, Change::Failed})
  for (const End end : {End::Closed, End::Signalled}) {
    const std::string name = std::string(change == Change::Waiting ? "waiting" : "failed") + "-" +
                             (end == End::Closed ? "closed by the user" : "SIGTERM");
    SCOPED_TRACE(name);
    const fs::path home = dir / name;
    last.clear();
    move_pointer(1279, 1023);  // no hover on the page
    const fs::path folder = home / "config" / "Mavrel";
    std::optional<mavrel::testing::SmallDisk> disk;
    if (change == Change::Failed) {
      disk.emplace(folder);
      if (!disk->mounted) GTEST_SKIP() << "no tmpfs can be mounted here (root only)";
    }
    mavrel::testing::write_file(folder / "pc-queue.json", queue);
    mavrel::testing::store_session(service.base_url(), folder, service.open_session(kCompanyEmail));
    if (disk) disk->fill();
    // The cancelled item (waiting) and the one in error leave the queue.
    const std::vector<std::string> kept(ids.begin() + (change == Change::Waiting ? 2 : 1), ids.end());

    ChildOptions o;
    o.env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
             "XDG_CACHE_HOME=" + (home / "cache").string(), "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1",
             "MAVREL_SERVER=" + service.base_url()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "DISPLAY", "XAUTHORITY",
                             "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
      if (const char* v = std::getenv(name)) o.env.push_back(std::string(name) + "=" + v);
    }
    o.limit = 120s;
    bool told = false;
    o.on_stderr = [&](const std::string& err) {
      told = err.find("No se pudo guardar la cola de subida: no queda espacio en el disco") != std::string::npos;
    };
    // Checked every few milliseconds on this thread while the child runs: find its window, wait
    // until it shows the queue as measured, click, and end it once the status line has changed.
    enum class Step { Find, Ready, Cleared, Asked } step = Step::Find;
    unsigned long w = 0;
    std::optional<std::vector<char>> status_before;
    o.end_when = [&] {
      switch (step) {
        case Step::Find:
          if (auto found = other_process_window("Mavrel", size.first, size.second)) {
            w = *found;
            step = Step::Ready;
          }
          return false;
        case Step::Ready:
          if (!buttons_drawn(w)) return false;
          // A look that fails (the server busy with the window) would make any later one a change.
          status_before = pixels(w, status);
          if (!status_before) return false;
          if (change == Change::Waiting) click_in(w, cancel.x + cancel.w / 2, cancel.y + cancel.h / 2);
          click_in(w, clear.x + clear.w / 2, clear.y + clear.h / 2);
          step = Step::Cleared;
          return false;
        case Step::Cleared:
          if (change == Change::Waiting) {
            const auto now = pixels(w, status);
            if (!now || now == status_before) return false;
          }
          if (change == Change::Failed) {
            if (!told) return false;  // the one save has failed
            disk->free_space();
          }
          if (end == End::Signalled) return true;  // SIGTERM, now
          ask_to_close(w);
          step = Step::Asked;
          return false;
        case Step::Asked:
          return false;
      }
      return false;
    };
    const ChildResult r = mavrel::testing::run_child({MAVREL_BINARY}, o);
    ASSERT_FALSE(r.killed_at_limit) << "step " << static_cast<int>(step) << ": " << r.err;
    ASSERT_EQ(step, end == End::Closed ? Step::Asked : Step::Cleared) << r.err;
    if (end == End::Closed) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_EQ(r.signal, SIGTERM) << r.exit_code << ": " << r.err;
    }

    // A restart finds the queue as the user left it.
    const auto saved = mavrel::uploader::read_items_json(read_file(folder / "pc-queue.json"));
    ASSERT_TRUE(saved);
    std::vector<std::string> saved_ids;
    std::string statuses;
    for (const auto& it : *saved) {
      saved_ids.push_back(it.id);
      statuses += std::string(mavrel::uploader::status_name(it.status)) + " ";
    }
    EXPECT_EQ(saved_ids, kept) << statuses << "\n" << r.err;
  }
}

TEST_F(WindowEnd, TheStatusLineSaysWhileTheQueueCannotBeKept) {
  // A file where the configuration folder should be: nothing of the run can be saved.
  mavrel::testing::write_file(config_dir, "");
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  EXPECT_TRUE(wait_js("document.getElementById('status').textContent.includes("
                      "'No se guardará la cola: en lugar de la carpeta hay un archivo')"));
  EXPECT_TRUE(wait_js("document.getElementById('status').classList.contains('warn')"));
  ASSERT_TRUE(snapshot_to("window-queue-not-kept.png"));
}

}  // namespace
