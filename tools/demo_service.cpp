// mavrel-demo-service: a stand-in for the company's service and its object storage on this machine,
// so that Mavrel can be tried for real without either. It is the tests' fake service, behaving as
// a service does, wired to the tests' fake object store in disk mode: uploaded files land in a
// folder, are listed afterwards, and are skipped when uploaded again.
//
//   mavrel-demo-service [--store DIR]
//
// Both servers listen on 127.0.0.1 only, each on a free port. The store lives in DIR (kept) or,
// without --store, in a temporary folder removed at the end. Once ready it prints the two demo
// accounts and the line "MAVREL_SERVER=<base URL>" on standard output; it runs until SIGINT or
// SIGTERM, or until the process that started it ends.
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "support/service_wiring.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

using namespace mavrel;
using namespace mavrel::testing;

// Passwords are made at each start: the service answers anyone on this machine, and a fixed
// password would open every demo store to them.
std::string fresh_password() {
  static constexpr std::string_view kLetters = "abcdefghjkmnpqrstuvwxyz23456789";  // nothing to misread
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string out;
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) out += '-';
    out += kLetters[pick(rd)];
  }
  return out;
}

FakeAccount account(std::string email, std::string name, std::optional<api::Company> company) {
  FakeAccount a;
  a.email = std::move(email);
  a.password = fresh_password();
  a.user.email = a.email;
  a.user.name = std::move(name);
  a.user.is_admin = !company;
  a.user.company = std::move(company);
  a.user.bucket = "";  // no bucket: the program keeps the direct route and probes no real endpoint
  return a;
}

int usage(std::FILE* to) {
  std::fputs(
      "usage: mavrel-demo-service [--store DIR]\n"
      "A local stand-in for Mavrel's service and object storage, on 127.0.0.1.\n"
      "  --store DIR   keep uploaded files in DIR (default: a temporary folder removed at the end)\n",
      to);
  return to == stdout ? 0 : 64;
}

int run(int argc, char** argv) {
  std::optional<std::filesystem::path> store_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--store" && i + 1 < argc) {
      store_dir = std::filesystem::absolute(argv[++i]);
    } else if (a == "--help" || a == "-h") {
      return usage(stdout);
    } else {
      std::fprintf(stderr, "mavrel-demo-service: unknown argument %s\n", argv[i]);
      return usage(stderr);
    }
  }

  // The signals are taken by sigwait below: blocked here, before any server thread exists, so that
  // every thread inherits the mask and none of them is interrupted by them. A shell starts a
  // background command with SIGINT ignored; Ctrl-C in scripts/demo must stop the service all the same.
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A service left behind by a script that was killed would hold its ports and files for nothing.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  std::optional<TempDir> temp;
  if (!store_dir) {
    temp.emplace("mavrel-demo-store");
    store_dir = temp->path();
  }

  FakeStore store(*store_dir);
  FakeService service;
  service.set_store(store.base_url());
  service.set_store_hooks(store_hooks(store));
  // A dropped folder's sub-folders exist remotely only once a file lands in them, and the program
  // lists an item's folder before it uploads.
  service.set_list_missing_folders(true);

  const api::Company acme{"acme", "Acme Producciones"};
  const FakeAccount user = account("ana@acme.example", "Ana García", acme);
  const FakeAccount admin = account("admin@mavrel.example", "Administración", std::nullopt);
  service.add_account(user);
  service.add_account(admin);
  service.add_company("norte", "Norte Films");
  for (const char* f : {"acme/Rodaje 1/", "acme/Rodaje 2/", "acme/Entregas/", "norte/Documental/"})
    service.add_folder(f);
  // What an earlier run left in the store shows in the listings again.
  for (const auto& [key, object] : store.objects()) service.add_file(key, object.size);

  // One line per fact, "name: value", so that scripts can pick out what they need.
  std::cout << "Mavrel demo service, on this machine only (127.0.0.1). Stop it with Ctrl-C.\n"
            << "Passwords are new at every start.\n"
            << "  user:  " << user.email << "  " << user.password << "   of \"" << acme.name
            << "\": folders Rodaje 1/, Rodaje 2/, Entregas/\n"
            << "  admin: " << admin.email << "  " << admin.password
            << "   no company: the root holds the companies' folders (acme, norte)\n"
            << "  store: " << (*store_dir / "objects").string() << "\n"
            << (temp ? "         (a temporary folder, removed when the service stops)\n" : "")
            << "MAVREL_SERVER=" << service.base_url() << std::endl;

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  std::cout << "mavrel-demo-service: stopping (" << strsignal(sig) << ")" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mavrel-demo-service: %s\n", e.what());
    return 1;
  }
}
