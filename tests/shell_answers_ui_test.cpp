// Repeated calls (hostBridge.poll): whatever way an answer travels (whole, "same", or as changes
// since the one the page holds), the page gets exactly what decoding the whole text would give,
// shares what did not change, and never piles requests up.
#include "shell/answer_delta.h"
#include "shell/answer_pickup.h"
#include "shell/shell.h"
#include "support/display.h"
#include "support/ui_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mavrel;
using namespace mavrel::testing;
using nlohmann::json;

namespace {

TEST(AnswerOutline, ReadsObjectsAndTheirListsAndNothingElse) {
  struct Case {
    const char* text;
    int members;   // -1: not outlined
    int elements;  // of the first member, when it is a list
  } cases[] = {
      {"{}", 0, -1},
      {R"( {"a":1} )", 1, -1},
      {R"({"a":[1,[2,3],{"b":"]"}],"c":null})", 2, 3},
      {R"({"a":[]})", 1, 0},
      {R"({"a":"x\"}],{","b":2})", 2, -1},
      {R"({"a" : [ 1 , 2 ] , "b" : {"c":[]} })", 2, 2},
      {R"({"a":1,"a":2})", -1, -1},  // a key written twice
      {R"([1,2])", -1, -1},
      {R"("text")", -1, -1},
      {R"({"a":1)", -1, -1},
      {R"({"a":1} x)", -1, -1},
      {R"({"a":[1,})", -1, -1},
      {R"({"a":"unterminated})", -1, -1},
      {"", -1, -1},
  };
  for (const auto& c : cases) {
    auto outline = shell::outline_json(c.text);
    if (c.members < 0) {
      EXPECT_FALSE(outline) << c.text;
      continue;
    }
    ASSERT_TRUE(outline) << c.text;
    EXPECT_EQ(static_cast<int>(outline->members.size()), c.members) << c.text;
    if (c.elements >= 0) {
      ASSERT_TRUE(outline->members[0].elements) << c.text;
      EXPECT_EQ(static_cast<int>(outline->members[0].elements->size()), c.elements) << c.text;
    }
  }
}

// The kind of a reply ("ok", "same" or "changes") and the number it names.
std::pair<std::string, std::uint64_t> kind_of(const std::string& reply) {
  const auto j = json::parse(reply);
  if (j.contains("ok")) return {"ok", j["seq"]};
  if (j.contains("same")) return {"same", j["same"]};
  return {"changes", j["base"]};
}

TEST(AnswerMemory, SendsWholeSameOrChangesAndStartsOverForAnotherDocument) {
  shell::AnswerMemory memory;
  std::string list_a = "[", list_b = "[";
  for (int i = 0; i < 50; ++i) {
    list_a += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","loaded":0})";
    list_b += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","loaded":)" + (i == 20 ? "9" : "0") + "}";
  }
  const std::string a = R"({"items":)" + list_a + R"(],"n":0})", b = R"({"items":)" + list_b + R"(],"n":0})";
  using Kind = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(kind_of(memory.reply("d1", "get", 0, a)), (Kind{"ok", 1}));
  EXPECT_EQ(kind_of(memory.reply("d1", "get", 1, a)), (Kind{"same", 1}));
  const std::string changes = memory.reply("d1", "get", 1, b);
  EXPECT_EQ(kind_of(changes), (Kind{"changes", 1}));
  EXPECT_EQ(json::parse(changes)["changes"], json::parse(R"([["items",null,[[0,20],[[{"id":"20","loaded":9}]],[21,29]]],["n"]])"));
  // A page that asked before the last reply reached it holds that reply when this one arrives.
  EXPECT_EQ(kind_of(memory.reply("d1", "get", 1, b)), (Kind{"same", 2}));
  // Holding nothing, or holding what this memory never sent, gets the whole answer.
  EXPECT_EQ(kind_of(memory.reply("d1", "get", 0, b)), (Kind{"ok", 3}));
  EXPECT_EQ(kind_of(memory.reply("d1", "get", 9, b)), (Kind{"ok", 4}));
  // Another call, and another document, keep answers of their own.
  EXPECT_EQ(kind_of(memory.reply("d1", "other", 4, b)), (Kind{"ok", 5}));
  EXPECT_EQ(kind_of(memory.reply("d2", "get", 4, b)), (Kind{"ok", 6}));
  // An answer that is no object, or whose changes would be no shorter, goes whole.
  EXPECT_EQ(kind_of(memory.reply("d2", "get", 6, "[1]")), (Kind{"ok", 7}));
  EXPECT_EQ(kind_of(memory.reply("d2", "get", 7, R"({"n":1})")), (Kind{"ok", 8}));
  EXPECT_EQ(kind_of(memory.reply("d2", "get", 8, R"({"n":2})")), (Kind{"ok", 9}));
}

TEST(AnswerPickup, GivesEachAnswerOnceByAnUnpredictableKeyAndKeepsOnlyTheLatest) {
  shell::AnswerPickup pickup;
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    std::string text = "answer " + std::to_string(i);
    auto key = pickup.park(text);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    keys.push_back(*key);
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(shell::AnswerPickup::fetch_reply(keys[2]), R"({"fetch":")" + keys[2] + R"("})");
  // Four are kept: the oldest gave way to the fifth.
  EXPECT_FALSE(pickup.take(keys[0]));
  EXPECT_EQ(pickup.take(keys[3]), "answer 3");
  EXPECT_FALSE(pickup.take(keys[3]));  // once
  EXPECT_FALSE(pickup.take(""));
  EXPECT_FALSE(pickup.take(keys[1].substr(0, 31)));
  EXPECT_EQ(pickup.take(keys[1]), "answer 1");
  // A document that goes leaves nothing behind.
  pickup.forget();
  EXPECT_FALSE(pickup.take(keys[2]));
  EXPECT_FALSE(pickup.take(keys[4]));
}

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_test_environment();
    MAVREL_SKIP_WITHOUT_DISPLAY();
    auto app = build_window([this](const std::string& name, const std::string&, shell::Responder respond) {
      if (name == "next") {
        ++calls;
        if (next < texts.size()) respond(texts[next++]);
        else respond(err(std::string("no more answers")));
        return true;
      }
      if (name == "odd") {  // a writer that let bytes through that are not UTF-8
        respond(std::string("{\"name\":\"caf\xe9_toma.mov\",\"ok\":\"ok_file.mov\"}"));
        return true;
      }
      if (name == "long") {  // longer than a reply carries itself
        ++calls;
        respond(long_answer);
        return true;
      }
      if (name == "held") {  // answered later, from the main loop, when the test says
        ++calls;
        held.push_back(std::move(respond));
        return true;
      }
      return false;
    });
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(app).value();
    ASSERT_TRUE(wait_loaded(app_->web_view(), "mavrel://app/index.html"));
  }
  json js(const std::string& body) {
    auto r = call_js(app_->web_view(), body);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }

  std::vector<std::string> texts;
  std::string long_answer;
  std::size_t next = 0;
  int calls = 0;
  std::vector<shell::Responder> held;
  std::unique_ptr<shell::Application> app_;
};

// A list of the given elements, each an object like a queue item.
std::string items(const std::vector<int>& ids, int changed = -1) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += R"({"id":"i)" + std::to_string(ids[i]) + R"(","loaded":)" + std::to_string(ids[i] == changed ? 7 : 0) +
           R"(,"name":"n)" + std::to_string(ids[i]) + R"("})";
  }
  return out + "]";
}

TEST_F(Answers, EveryAnswerDecodesAsItsWholeTextWould) {
  const std::vector<int> many = [] {
    std::vector<int> v;
    for (int i = 0; i < 400; ++i) v.push_back(i);
    return v;
  }();
  auto without = [&](int gone) {
    std::vector<int> v;
    for (int i : many)
      if (i != gone) v.push_back(i);
    return v;
  };
  texts = {
      R"({"items":)" + items(many) + R"(,"running":false,"speed":0.0,"route":"","summary":{"done":0}})",
      R"({"items":)" + items(many) + R"(,"running":false,"speed":0.0,"route":"","summary":{"done":0}})",  // same
      R"({"items":)" + items(many, 7) + R"(,"running":true,"speed":12.5,"route":"","summary":{"done":0}})",
      R"({"items":)" + items(many, 300) + R"(,"running":true,"speed":12.5,"route":"","summary":{"done":1}})",
      R"({"items":)" + items(without(150), 300) + R"(,"running":true,"speed":12.5,"route":"","summary":{"done":1}})",
      R"({"items":)" + items({401, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) + R"(,"running":true,"speed":1,"route":"","summary":{"done":1}})",
      R"({"items":)" + items({13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 2, 2}) + R"(,"running":true,"speed":1,"route":"","summary":{"done":1}})",
      R"({"summary":{"done":1},"items":[],"running":true,"speed":1,"route":"ruta \u2028 \"x\" caf\uFFFD \u00e9 é 🎬","extra":[1,2]})",
      R"({"summary":{"done":1},"items":"no longer a list","running":true,"speed":1,"route":"","extra":[1,3,[4,{"a":"]"}]]})",
      R"({"__proto__":{"polluted":true},"items":)" + items(many) + R"(,"constructor":[{"__proto__":1}]})",
      R"({"__proto__":{"polluted":false},"items":)" + items(many, 5) + R"(,"constructor":[{"__proto__":2},{"__proto__":1}]})",
      R"([1,2,3])",
      R"("just text")",
      R"({"items":)" + items(many) + R"(,"running":false,"speed":0.0,"route":"","summary":{"done":0}})",
      R"({"items":)" + items(many, 399) + R"(,"running":false,"speed":0.0,"route":"","summary":{"done":0}})",
  };
  // Each poll's answer against a fresh decoding of its text, and what it shares with the answer
  // before it.
  const json outcome = js("const texts = " + json(texts).dump() + R"(;
    const out = [];
    let before = null;
    window.__answers = [];
    for (const text of texts) {
      const r = await hostBridge.poll('next');
      __answers.push(r.answer);
      const same = JSON.stringify(r.answer) === JSON.stringify(JSON.parse(text)) &&
                   Object.getPrototypeOf(r.answer) === Object.getPrototypeOf(JSON.parse(text));
      let shared = null;
      if (before && Array.isArray(r.answer.items) && Array.isArray(before.answer.items))
        shared = r.answer.items.filter((item) => before.answer.items.includes(item)).length;
      out.push({ same, version: r.version, frozen: Object.isFrozen(r.answer), shared, polluted: ({}).polluted ?? null });
      before = r;
    }
    return out;)");
  ASSERT_EQ(outcome.size(), texts.size()) << outcome;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(outcome[i]["same"], true) << i << ": " << texts[i].substr(0, 200);
    EXPECT_EQ(outcome[i]["frozen"], true) << i;
    EXPECT_EQ(outcome[i]["polluted"], nullptr) << i;
  }
  // What an answer holds is frozen too, soon after it arrives (a long answer's first rows do not
  // wait for it).
  EXPECT_TRUE(pump_until([&] {
    return js(R"(const frozen = (v) => v === null || typeof v !== 'object' ||
                                      (Object.isFrozen(v) && Object.values(v).every(frozen));
                 return __answers.every(frozen);)") == true;
  }));
  // The same text keeps its version; any other text gets a new one.
  EXPECT_EQ(outcome[1]["version"], outcome[0]["version"]);
  for (std::size_t i = 2; i < texts.size(); ++i) EXPECT_NE(outcome[i]["version"], outcome[i - 1]["version"]) << i;
  // Unchanged items are the very objects of the answer before: only what changed was decoded.
  EXPECT_EQ(outcome[1]["shared"], 400);
  EXPECT_EQ(outcome[2]["shared"], 399);
  EXPECT_EQ(outcome[3]["shared"], 398);  // item 7 back as it was, item 300 changed
  EXPECT_EQ(outcome[4]["shared"], 399);  // item 150 gone, the rest kept
  EXPECT_EQ(outcome[10]["shared"], 399);  // beside members named like the prototype's
  EXPECT_EQ(outcome[14]["shared"], 399);
}

TEST_F(Answers, BytesThatAreNotUtf8ArriveAsReplacementCharacters) {
  const json expected{{"name", "caf\xEF\xBF\xBD_toma.mov"}, {"ok", "ok_file.mov"}};
  EXPECT_EQ(js("return await hostBridge.invoke('odd');"), expected);
  EXPECT_EQ(js("return (await hostBridge.poll('odd')).answer;"), expected);
}

// An answer of a few MiB is fetched by the page from its own origin, once: it decodes as its text
// would, in both ways of calling, and nothing else of the origin can be fetched.
TEST_F(Answers, ALongAnswerArrivesWholeByTheFetchOfItsOwnKeyOnce) {
  std::string list = "[";
  for (int i = 0; i < 30000; ++i) {
    if (i) list += ',';
    // A name written by a writer that let a byte through that is not UTF-8.
    list += R"({"id":"i)" + std::to_string(i) + R"(","name":"Toma \u00e9 )" + std::to_string(i) + " \U0001F3AC caf\xe9" +
            R"(","loaded":)" + std::to_string(i) + "}";
  }
  long_answer = R"({"items":)" + list + R"(],"running":false})";
  ASSERT_GT(long_answer.size(), shell::AnswerPickup::kLeast);
  const json outcome = js(R"(
    const fetched = [];
    const plain = window.fetch;
    window.fetch = (url, ...rest) => { fetched.push(String(url)); return plain(url, ...rest); };
    const summary = (a) => ({ count: a.items.length, first: a.items[0], last: a.items[a.items.length - 1],
                              loaded: a.items.reduce((n, it) => n + it.loaded, 0) });
    const invoked = summary(await hostBridge.invoke('long'));
    const polled = summary((await hostBridge.poll('long')).answer);
    const again = await hostBridge.poll('long');  // the same text: no fetch
    window.fetch = plain;
    const attempt = (url) => fetch(url).then((r) => r.ok ? 'fetched' : 'status ' + r.status, (e) => e.name);
    return { invoked, polled, same: Object.isFrozen(again.answer), fetched: fetched.length,
             key: /^mavrel:\/\/app\/answer\/[0-9a-f]{32}$/.test(fetched[0]),
             refetch: await attempt(fetched[0]), made_up: await attempt('mavrel://app/answer/' + '0'.repeat(32)),
             page_file: await attempt('mavrel://app/index.html') };)");
  const json expected_summary{{"count", 30000},
                              {"first", {{"id", "i0"}, {"name", "Toma \u00e9 0 \U0001F3AC caf\xEF\xBF\xBD"}, {"loaded", 0}}},
                              {"last", {{"id", "i29999"}, {"name", "Toma \u00e9 29999 \U0001F3AC caf\xEF\xBF\xBD"}, {"loaded", 29999}}},
                              {"loaded", 29999.0 * 30000 / 2}};
  EXPECT_EQ(outcome["invoked"], expected_summary);
  EXPECT_EQ(outcome["polled"], expected_summary);
  EXPECT_EQ(outcome["same"], true);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(outcome["fetched"], 2);  // one per whole answer; the repeated one came as "same"
  EXPECT_EQ(outcome["key"], true);
  // Each answer is fetched once; another key, and the page's own files, cannot be.
  EXPECT_EQ(outcome["refetch"], "TypeError");
  EXPECT_EQ(outcome["made_up"], "TypeError");
  EXPECT_EQ(outcome["page_file"], "TypeError");
}

TEST_F(Answers, PollsMadeWhileOneIsOnItsWayShareTheNextRequest) {
  js(R"(window.__results = [];
        for (let i = 0; i < 5; i++) hostBridge.poll('held').then((r) => __results.push(r.answer), (e) => __results.push('error ' + e));
        return null;)");
  // The first request is on its way; the four polls after it wait for one more request.
  ASSERT_TRUE(pump_until([&] { return held.size() == 1; }));
  held[0](std::string(R"({"n":1})"));
  ASSERT_TRUE(pump_until([&] { return held.size() == 2; }));
  EXPECT_EQ(js("return __results;"), (json{{{"n", 1}}}));
  held[1](std::string(R"({"n":2})"));
  ASSERT_TRUE(pump_until([&] { return js("return __results.length;") == 5; }));
  EXPECT_EQ(js("return __results;"), (json{{{"n", 1}}, {{"n", 2}}, {{"n", 2}}, {{"n", 2}}, {{"n", 2}}}));
  EXPECT_EQ(calls, 2);

  // A rejection reaches every poll that shares it, and the next poll asks again.
  js(R"(window.__results = [];
        for (let i = 0; i < 3; i++) hostBridge.poll('held').then((r) => __results.push(r.answer), (e) => __results.push('error ' + e));
        return null;)");
  ASSERT_TRUE(pump_until([&] { return held.size() == 3; }));
  held[2](err(std::string("Sesión caducada. Vuelve a entrar.")));
  ASSERT_TRUE(pump_until([&] { return held.size() == 4; }));
  held[3](err(std::string("otra")));
  ASSERT_TRUE(pump_until([&] { return js("return __results.length;") == 3; }));
  EXPECT_EQ(js("return __results;"), (json{"error Sesión caducada. Vuelve a entrar.", "error otra", "error otra"}));
}

}  // namespace
