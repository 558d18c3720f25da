// The page when the object store cannot be reached: the queue waits, paused, the status line says
// why, and one press of "Continuar pendientes" finishes everything once the store is back.
#include "support/page_window.h"
#include "support/relay.h"

#include <gtest/gtest.h>

using namespace mavrel;
using namespace mavrel::testing;
using nlohmann::json;
using uploader::ItemStatus;

namespace {

class PageOffline : public PageWindow {
 protected:
  Relay relay;  // in front of the store; outlives the engine, which TearDown takes down
};

TEST_F(PageOffline, ALostConnectionIsShownAndOnePressGoesOnWithEverything) {
  relay.set_target(store.port());
  service.set_store_hooks(store_hooks_via(store, relay));
  relay.stop();
  restore_queue(7, 2000, [](std::size_t) { return ItemStatus::Paused; });
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.paused').length === 7"));

  click("#actions [data-act=resume]");
  ASSERT_TRUE(wait_js("document.querySelector('#status .ico-err')"));
  EXPECT_EQ(text("#status"), "Sin conexión con el servidor");
  EXPECT_EQ(js("return document.getElementById('status').className;"), "status warn");
  EXPECT_EQ(js("return document.querySelectorAll('#queue .item.paused').length;"), 7);
  EXPECT_EQ(footer(), (json{"Continuar pendientes", "Informe", "Limpiar"}));

  relay.start();
  click("#actions [data-act=resume]");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.done').length === 7 && "
                      "!document.querySelector('#status .spinner')"));
  EXPECT_EQ(text("#status"), "7 subidos y verificados · 14.0 KB");
  EXPECT_EQ(js("return document.getElementById('status').className;"), "status ok");
  EXPECT_EQ(asked("resume_paused"), 2);
  for (const auto& item : backend->snapshot().items) EXPECT_TRUE(item.verified) << item.name;
}

// While the worker runs and neither the service nor the store has answered for a while, the status
// line says for how long, as a warning; once they answer again, it says no more.
TEST_F(PageOffline, TheStatusLineSaysForHowLongTheServerHasNotAnswered) {
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  js("page.stopPolling(); return null;");
  json running = {{"items", json::array()}, {"running", true}, {"speed", 0.0}, {"route", "Ruta directa (35 ms)"},
                  {"dest_dir", ""},
                  {"summary", {{"done", 0}, {"bytes", 0}, {"skipped", 0}, {"errors", 0}, {"active", 26}, {"paused", 0}}},
                  {"connection_lost", false}, {"no_answer_for", 20}};
  js("page.draw('silent', " + running.dump() + ", true); return null;");
  EXPECT_EQ(text("#status"), "26 en curso · 0 bytes/s · sin respuesta del servidor desde hace 20 s· Ruta directa (35 ms)");
  EXPECT_EQ(js("return document.getElementById('status').className;"), "status warn");
  running.erase("no_answer_for");
  running["speed"] = 4400000;
  js("page.draw('answering', " + running.dump() + ", true); return null;");
  EXPECT_EQ(text("#status"), "26 en curso · 4.4 MB/s· Ruta directa (35 ms)");
  EXPECT_EQ(js("return document.getElementById('status').className;"), "status");
}

}  // namespace
