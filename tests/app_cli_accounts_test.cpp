// Accounts and sessions in the command-line mode, run as the real executable in a child process
// against the fake service and the fake object store on loopback: a stored queue is kept only for
// the account that left it, and uploads that stop because the session ran out do not end as a
// success.
#include "api/api_client.h"
#include "support/cli_child.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/service_wiring.h"
#include "support/text_checks.h"
#include "uploader/account.h"
#include "uploader/item.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using mavrel::testing::ChildOptions;
using mavrel::testing::ChildResult;
using mavrel::testing::TempDir;
using mavrel::testing::ends_with;
using mavrel::testing::has_substr;
using mavrel::testing::lines_of;
using mavrel::testing::read_file;
using mavrel::testing::starts_with;
using mavrel::testing::write_file;
using json = mavrel::testing::Json;
namespace fs = std::filesystem;

constexpr std::uint64_t kPart = 33'554'432;
constexpr std::uint64_t kTwoParts = kPart + 1000;

class CliAccounts : public ::testing::Test {
 protected:
  CliAccounts() {
    mavrel::testing::wire_service(service, store);  // ana@acme.example, "secreto"; acme/Rodaje/
    mavrel::testing::FakeAccount bea;
    bea.email = "bea@bravo.example";
    bea.password = "clave";
    bea.user.email = bea.email;
    bea.user.name = "Bea";
    bea.user.company = mavrel::api::Company{"bravo", "Bravo Films"};
    service.add_account(bea);
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "work");
  }

  fs::path config() const { return tmp / "xdg-config" / "Mavrel"; }

  ChildOptions options() const { return mavrel::testing::cli_options(tmp.path()); }

  ChildResult run(std::vector<std::string> args, const ChildOptions& o) {
    args.insert(args.end(), {"--server", service.base_url()});
    return mavrel::testing::run_cli(std::move(args), o);
  }
  ChildResult run(std::vector<std::string> args) { return run(std::move(args), options()); }

  // A session of the account stored in the child's configuration folder, protected as the
  // program stores it (the child reads the key from the same data folder).
  void store_session(const std::string& email) {
    const std::string own = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), 1);
    mavrel::api::ApiClient::create(service.base_url(), config())->set_cookie(service.open_session(email));
    ::setenv("XDG_DATA_HOME", own.c_str(), 1);
  }

  TempDir tmp{"mavrel-cli-accounts"};
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
};

// What an earlier run of ana's left: a paused multipart upload and an item in error, both to
// Rodaje/, recorded as hers.
void write_anas_installation(const fs::path& config, const fs::path& work) {
  write_file(work / "big.mov", "");
  fs::resize_file(work / "big.mov", kTwoParts);
  write_file(work / "bad.mov", "abcd");
  auto item = [&](const char* id, const char* name, std::uint64_t size, const char* status) {
    json it{{"id", id},         {"path", (work / name).string()},
            {"name", name},     {"size", size},
            {"mtime", 0.0},     {"dest_dir", "Rodaje/"},
            {"status", status}, {"loaded", 0},
            {"error", nullptr}, {"verified", false},
            {"key", nullptr},   {"upload_id", nullptr},
            {"part_size", 0},   {"etags", json::object()}};
    return it;
  };
  auto big = item("i1", "big.mov", kTwoParts, "paused");
  big["key"] = "acme/Rodaje/big.mov";
  big["upload_id"] = "u-ana";
  big["part_size"] = kPart;
  big["etags"] = {{"1", "\"0123456789abcdef0123456789abcdef\""}};
  write_file(config / "pc-queue.json", json::array({big, item("e1", "bad.mov", 4, "error")}).dump());
  write_file(config / "pc-settings.json", "{\n  \"server\": null,\n  \"email\": null,\n  \"dest_dir\": \"Rodaje/\"\n}");
  write_file(config / "pc-account.json", R"({"email":"ana@acme.example"})");
}

TEST_F(CliAccounts, AStoredQueueIsKeptOnlyForTheAccountThatLeftIt) {
  struct Case {
    const char* what;
    std::vector<std::string> sign_in;  // arguments; none: the stored session of `stored`
    const char* stored;
    bool kept;
  };
  const Case cases[] = {
      {"ana signs in again", {"--login", "ana@acme.example", "secreto"}, nullptr, true},
      {"bea signs in", {"--login", "bea@bravo.example", "clave"}, nullptr, false},
      {"bea's session is stored", {}, "bea@bravo.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp / "xdg-config");
    fs::remove_all(tmp / "xdg-data");
    write_anas_installation(config(), tmp / "work");
    // A file of its own for each case: the store keeps what the earlier cases uploaded.
    const std::string name = "new" + std::to_string(&c - cases) + ".mov";
    write_file(tmp / "work" / name, "hello");
    if (c.stored) store_session(c.stored);
    const auto aborted_before = service.aborted_uploads().size();
    const auto keys_before = service.issued_keys().size();

    std::vector<std::string> args = {"--upload", name};
    args.insert(args.end(), c.sign_in.begin(), c.sign_in.end());
    auto r = run(args);
    const auto out = lines_of(r.out);
    const auto keys = service.issued_keys();
    const std::vector<std::string> issued(keys.begin() + static_cast<std::ptrdiff_t>(keys_before), keys.end());
    if (c.kept) {
      // Her paused upload stays paused (this mode resumes nothing), her error counts.
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_TRUE(starts_with(r.err, "1 archivos en cola → Rodaje/\n"));
      ASSERT_EQ(out.size(), 8u) << r.out;
      EXPECT_EQ(out[3], "paused\t" + std::to_string(kTwoParts) + "\tRodaje/big.mov");
      EXPECT_EQ(out[4], "ERROR Pendiente de reintento\t4\tRodaje/bad.mov");
      EXPECT_EQ(out[5], "OK verificado\t5\tRodaje/" + name);
      EXPECT_EQ(issued, std::vector<std::string>{"acme/Rodaje/" + name});
      EXPECT_EQ(service.aborted_uploads().size(), aborted_before);
      EXPECT_EQ(read_file(config() / "pc-account.json"), R"({"email":"ana@acme.example"})");
    } else {
      // Her items are kept aside before anything is sent under bea's session, and nothing of
      // them is sent under it; bea starts at her root.
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(starts_with(r.err, "1 archivos en cola → \n"));
      ASSERT_EQ(out.size(), 6u) << r.out;
      EXPECT_EQ(out[1], "Destino: /");
      EXPECT_EQ(out[3], "OK verificado\t5\t" + name);
      EXPECT_EQ(issued, std::vector<std::string>{"bravo/" + name});
      EXPECT_EQ(service.aborted_uploads().size(), aborted_before);
      for (const auto& req : service.requests()) EXPECT_EQ(req.body.find("u-ana"), std::string::npos) << req.path;
      EXPECT_EQ(read_file(config() / "pc-account.json"), R"({"email":"bea@bravo.example"})");
      EXPECT_TRUE(has_substr(read_file(config() / "pc-settings.json"), "\"dest_dir\": \"\""));
      EXPECT_TRUE(fs::exists(mavrel::uploader::kept_queue_path(config(), "ana@acme.example")));

      // Ana's next run finds her queue and her destination as she left them, her multipart upload
      // still open, and bea's finished item is not hers.
      auto back = run({"--upload", "--login", "ana@acme.example", "secreto"});
      const auto again = lines_of(back.out);
      EXPECT_EQ(back.exit_code, 1) << back.err;
      EXPECT_TRUE(starts_with(back.err, "0 archivos en cola → Rodaje/\n"));
      ASSERT_EQ(again.size(), 7u) << back.out;
      EXPECT_EQ(again[3], "paused\t" + std::to_string(kTwoParts) + "\tRodaje/big.mov");
      EXPECT_EQ(again[4], "ERROR Pendiente de reintento\t4\tRodaje/bad.mov");
      EXPECT_EQ(service.aborted_uploads().size(), aborted_before);
      const auto saved = mavrel::uploader::read_items_json(read_file(config() / "pc-queue.json"));
      ASSERT_TRUE(saved);
      ASSERT_EQ(saved->size(), 2u);
      EXPECT_EQ((*saved)[0].upload_id, std::optional<std::string>("u-ana"));
      EXPECT_EQ(read_file(config() / "pc-account.json"), R"({"email":"ana@acme.example"})");
      EXPECT_FALSE(fs::exists(mavrel::uploader::kept_queue_path(config(), "ana@acme.example")));
    }
  }
}

// A sign-in stops the uploads first, in this mode too, and a refused one lets what it stopped go
// on: what a window that was killed left queued or running must neither start under the stored
// session nor change on disk when the run's own sign-in is refused.
TEST_F(CliAccounts, ARefusedSignInOverAStoredQueueStartsNothingAndChangesNoFile) {
  write_anas_installation(config(), tmp / "work");
  write_file(tmp / "work" / "queued.mov", "queued");
  write_file(tmp / "work" / "running.mov", "running");
  auto queue = json::parse(read_file(config() / "pc-queue.json"));
  for (const char* status : {"queued", "running"}) {
    json it = queue[1];
    const std::string name = std::string(status) + ".mov";
    it["id"] = std::string("k-") + status;
    it["path"] = (tmp / "work" / name).string();
    it["name"] = name;
    it["size"] = read_file(tmp / "work" / name).size();
    it["status"] = status;
    queue.push_back(it);
  }
  write_file(config() / "pc-queue.json", queue.dump());
  store_session("ana@acme.example");
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& entry : fs::directory_iterator(config()))
    if (entry.is_regular_file()) files.emplace_back(entry.path(), read_file(entry.path()));
  const auto seen = service.requests().size();

  auto r = run({"--upload", "--login", "ana@acme.example", "mal"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.err, "Login: Servidor: 401 Email o contraseña incorrectos\n");
  EXPECT_EQ(r.out, "");
  const auto requests = service.requests();
  std::vector<std::string> asked;
  for (auto i = seen; i < requests.size(); ++i) asked.push_back(requests[i].path);
  EXPECT_EQ(asked, std::vector<std::string>{"/api/login"});
  EXPECT_TRUE(store.puts().empty());
  for (const auto& [path, bytes] : files) EXPECT_EQ(read_file(path), bytes) << path;
}

TEST_F(CliAccounts, UploadsStoppedByAnExpiredSessionEndWithCode2AndStayPaused) {
  write_file(tmp / "work" / "big.mov", "");
  fs::resize_file(tmp / "work" / "big.mov", kTwoParts);
  mavrel::testing::PutFault hold;
  hold.kind = mavrel::testing::PutFault::Kind::Hold;
  hold.match = [](const mavrel::testing::StoreRequest& r) { return r.part_number() == 2; };
  store.push_fault(hold);
  auto o = options();
  // Once part 2 is on its way, the service ends the session; then the part goes on.
  bool expired = false;
  o.on_stderr = [&](const std::string&) {
    if (!expired && store.held() == 1) {
      expired = true;
      service.expire_sessions();
      store.release_holds(true);
    }
  };
  auto r = run({"--upload", "big.mov", "--dest", "Rodaje", "--login", "ana@acme.example", "secreto"}, o);
  ASSERT_TRUE(expired) << r.err;
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(ends_with(r.err, "\nSesión: Sesión caducada. Vuelve a entrar.\n"));
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  EXPECT_EQ(out[3], "paused\t" + std::to_string(kTwoParts) + "\tRodaje/big.mov");
  EXPECT_EQ(out[5], "0 subidos, 0 ya existían, 0 errores, 0 bytes");
  // Kept for the next run of the same account, and nothing was sent after the refusal.
  const auto saved = mavrel::uploader::read_items_json(read_file(config() / "pc-queue.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].status, mavrel::uploader::ItemStatus::Paused);
  EXPECT_TRUE((*saved)[0].upload_id);
  EXPECT_EQ((*saved)[0].error, std::nullopt);
  EXPECT_TRUE(service.requests_to("/api/upload/done").empty());
  EXPECT_TRUE(service.aborted_uploads().empty());
}

}  // namespace
