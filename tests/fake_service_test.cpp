// The fake service's hooks and switches that other tests build on.
#include "api/api_client.h"
#include "rt/runtime.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace mavrel;
using namespace mavrel::api;
using namespace mavrel::testing;

namespace {

// Drives a task to completion on the runtime and hands back its result, so each API call below
// reads as a plain call.
template <class T>
T run(rt::Runtime& rt, rt::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    rt.block_on(std::move(task));
  } else {
    // A non-void task is wrapped to yield std::optional<T>, and block_on's result is dereferenced,
    // so the same helper returns a T.
    auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
    return *rt.block_on(wrapped(std::move(task)));
  }
}

}  // namespace

TEST(FakeService, StoreHooksAndUploadSwitches) {
  TempDir data("mavrel-data"), config("mavrel-config");
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  rt::Runtime rt(2, 1);
  FakeService service;
  service.add_account({"e@x", "pw", User{"e@x", "E", false, Company{"co", "Co"}, "b", std::nullopt}});
  std::vector<std::string> log;
  std::mutex log_m;
  // Hooks run on the service's threads, so every log entry is taken under log_m.
  const auto note = [&](std::string s) {
    std::lock_guard l(log_m);
    log.push_back(std::move(s));
  };
  std::atomic<bool> complete_ok = false;  // read on the service's threads
  service.set_store_hooks({
      .create_multipart = [&](const std::string& key) { note("create " + key); return std::string("MP-1"); },
      .complete_multipart = [&](const CompletedUpload& u) { note("complete " + u.upload_id); return complete_ok.load(); },
      .abort_multipart = [&](const std::string& key, const std::string& id) { note("abort " + key + " " + id); },
      .presign = [](const std::string& key, const std::string& id, std::uint32_t part, bool accel) {
        // The presigned URL spells out key, upload id, part number and ":a"/":d" for accelerated
        // or not, so the assertions can check what reached the hook.
        return "presigned:" + key + ":" + id + ":" + std::to_string(part) + (accel ? ":a" : ":d");
      },
  });
  // A file of up to 100 bytes goes up in one piece: 100 gives a single upload, 101 gives a
  // multipart one.
  service.set_single_limit(100);
  service.set_part_size(std::nullopt);

  auto c = ApiClient::create(service.base_url(), config.path());
  c->set_cookie(service.open_session("e@x"));

  const auto single = run(rt, c->upload_init("F/", "s", "application/octet-stream", 100, true));
  ASSERT_TRUE(single);
  // Key "co/F/s" is the company id plus folder and name; the upload id is empty and the part is 0
  // for a single upload, and ":a" comes from accel = true.
  EXPECT_EQ(single->url, "presigned:co/F/s::0:a");
  const auto multi = run(rt, c->upload_init("F/", "m", "application/octet-stream", 101, false));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->mode, "multipart");
  EXPECT_EQ(multi->upload_id, "MP-1");
  // With no part size set, init reports none and leaves the choice to the client.
  EXPECT_FALSE(multi->part_size);
  const auto urls = run(rt, c->upload_urls("co/F/m", "MP-1", 3, 4, true));
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->urls.at("4"), "presigned:co/F/m:MP-1:4:a");

  // complete_ok is still false, so the hook refuses and the client sees a 400.
  const auto refused = run(rt, c->upload_complete("co/F/m", "MP-1", {{1, "e"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(api_error_text(refused.error()), "Servidor: 400 No se pudo completar la subida");
  // Parts out of order are refused before the hook: the log holds only two "complete" entries for
  // three calls.
  EXPECT_EQ(api_error_text(run(rt, c->upload_complete("co/F/m", "MP-1", {{2, "e"}, {1, "e"}})).error()),
            "Servidor: 400 Partes no válidas");
  complete_ok = true;
  EXPECT_TRUE(run(rt, c->upload_complete("co/F/m", "MP-1", {{1, "e"}})));
  run(rt, c->upload_abort("co/F/m", "MP-1"));
  {
    std::lock_guard l(log_m);  // the service's threads wrote it
    EXPECT_EQ(log, (std::vector<std::string>{"create co/F/m", "complete MP-1", "complete MP-1", "abort co/F/m MP-1"}));
  }
  EXPECT_TRUE(service.has_folder("co/F/"));

  // A folder that does not exist: 404, or an empty listing once switched (and it is not made).
  EXPECT_EQ(api_error_text(run(rt, c->ls("Nope/")).error()), "Servidor: 404 La carpeta no existe");
  // Switched on, a missing folder lists as empty instead of 404.
  service.set_list_missing_folders(true);
  const auto empty = run(rt, c->ls("Nope/"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->path, "Nope/");
  EXPECT_TRUE(empty->folders.empty() && empty->files.empty());
  EXPECT_FALSE(service.has_folder("co/Nope/"));

  // Scripted replies: extra headers and content types go out as given; a reply without a status
  // adjusts the service's own answer.
  service.push_reply("/api/me", Reply{.status = 200,
                                      .body = R"({"email":"x","name":"y","bucket":"z"})",
                                      .content_type = "text/plain",
                                      .headers = {{"X-Extra", "1"}}});
  EXPECT_EQ(run(rt, c->me())->email, "x");
  service.push_reply("/api/me", Reply{.set_cookies = {"session=swapped"}});
  EXPECT_EQ(run(rt, c->me())->email, "e@x");  // answered with the old session, then renewed
  // The swapped cookie is not a known session, so the next call fails as expired.
  EXPECT_EQ(api_error_text(run(rt, c->me()).error()), "Sesión caducada. Vuelve a entrar.");
  ::unsetenv("XDG_DATA_HOME");
}
