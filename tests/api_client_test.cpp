// The service client over the wire, against the fake service on loopback.
#include "api/api_client.h"
#include "api/session_file.h"
#include "common/utf8.h"
#include "rt/runtime.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/text_checks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include <sys/resource.h>

using namespace mavrel;
using namespace mavrel::api;
using mavrel::testing::FakeAccount;
using mavrel::testing::FakeService;
using mavrel::testing::HttpServer;
using mavrel::testing::RecordedRequest;
using mavrel::testing::Reply;
using mavrel::testing::read_file;
using mavrel::testing::has_substr;
using mavrel::testing::starts_with;
using mavrel::testing::TempDir;
using mavrel::testing::write_file;
using namespace std::chrono_literals;

namespace {

const User kAna{"ana@acme.es", "Ana", false, Company{"acme", "Acmé Producciones"}, "acme-bucket", std::nullopt};
const User kAdmin{"root@mavrel.es", "Root", true, std::nullopt, "main-bucket", "Mavrel"};

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    service.add_account({"ana@acme.es", "pá ss", kAna});
    service.add_account({"root@mavrel.es", "root-pw", kAdmin});
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  std::shared_ptr<ApiClient> client() { return ApiClient::create(service.base_url(), config.path()); }
  std::shared_ptr<ApiClient> client_at(const std::string& base) { return ApiClient::create(base, config.path()); }

  // Runs a task to its end. (The run time's block_on needs a default-constructible result, which
  // a Result is not; an optional around it is.)
  template <class T>
  T run(rt::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      runtime.block_on(std::move(task));
    } else {
      auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
      return *runtime.block_on(wrapped(std::move(task)));
    }
  }

  std::filesystem::path session_file() const { return config / "pc-session.json"; }

  // Every request to the path loses its connection before a reply. (Not a pushed reply: libcurl
  // resends a request once by itself when a kept-alive connection closes before any reply.)
  void drop_every(const std::string& path) {
    service.set_handler([path](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.path != path) return std::nullopt;
      return Reply{.drop = Reply::Drop::BeforeReply};
    });
  }
  // The Cookie header of the next request, as the service sees it (none: no header).
  std::optional<std::string> cookie_sent(ApiClient& c) {
    service.clear_requests();
    service.push_reply("/api/upload/done", Reply{.status = 200, .body = "{}"});
    run(c.upload_done());
    const auto seen = service.requests();
    if (seen.size() != 1) return "<no request>";
    const std::string* h = seen[0].header("Cookie");
    return h ? std::optional<std::string>(*h) : std::nullopt;
  }

  rt::Runtime runtime{4, 1};
  TempDir data{"mavrel-data"};
  TempDir config{"mavrel-config"};
  FakeService service;
};

std::string text_of(const ApiError& e) { return api_error_text(e); }

template <class T>
std::string outcome(const ApiResult<T>& r) {
  return r ? std::string("ok") : text_of(r.error());
}

}  // namespace

// ---- What goes over the wire ----------------------------------------------------------------------

TEST_F(Api, WhatGoesOverTheWire) {
  auto c = client();
  const std::string session = service.open_session("ana@acme.es");
  c->set_cookie(session);
  struct Case {
    const char* what;
    std::function<void(ApiClient&)> call;
    const char* method;
    std::string target;
    std::optional<std::string> body;
  };
  const auto ignore = [](auto) {};
  const Case cases[] = {
      {"login keeps both texts unchanged",
       [&](ApiClient& a) { ignore(run(a.login("  Ana@Example.COM  x ", "pá\"ss\\"))); }, "POST", "/api/login",
       R"({"email":"  Ana@Example.COM  x ","password":"pá\"ss\\"})"},
      {"me", [&](ApiClient& a) { ignore(run(a.me())); }, "GET", "/api/me", std::nullopt},
      {"ls of the root keeps the key", [&](ApiClient& a) { ignore(run(a.ls(""))); }, "GET", "/api/ls?path=",
       std::nullopt},
      {"ls form-encodes the path", [&](ApiClient& a) { ignore(run(a.ls("Rodaje 1/Día 2/"))); }, "GET",
       "/api/ls?path=Rodaje+1%2FD%C3%ADa+2%2F", std::nullopt},
      {"mkdir sends name before path, unchanged",
       [&](ApiClient& a) { ignore(run(a.mkdir("Rodaje 1/", "  Día 1\t"))); }, "POST", "/api/mkdir",
       "{\"name\":\"  Día 1\\t\",\"path\":\"Rodaje 1/\"}"},
      {"upload init of 40 MB in a second-level folder",
       [&](ApiClient& a) {
         ignore(run(a.upload_init("Proyecto/Día 2/", "clip 1.mov", "application/octet-stream", 40000000, false)));
       },
       "POST", "/api/upload/init",
       R"({"accelerate":false,"name":"clip 1.mov","path":"Proyecto/Día 2/","size":40000000,"type":"application/octet-stream"})"},
      {"upload init at the root, accelerated",
       [&](ApiClient& a) {
         ignore(run(a.upload_init("", "a.wav", "application/octet-stream", 18446744073709551615ull, true)));
       },
       "POST", "/api/upload/init",
       R"({"accelerate":true,"name":"a.wav","path":"","size":18446744073709551615,"type":"application/octet-stream"})"},
      {"upload urls in order, form-encoded",
       [&](ApiClient& a) { ignore(run(a.upload_urls("acme/a b/c.mov", "U/1+2", 201, 250, true))); }, "GET",
       "/api/upload/urls?key=acme%2Fa+b%2Fc.mov&uploadId=U%2F1%2B2&first=201&last=250&accelerate=1", std::nullopt},
      {"upload urls direct", [&](ApiClient& a) { ignore(run(a.upload_urls("k", "u", 1, 100, false))); }, "GET",
       "/api/upload/urls?key=k&uploadId=u&first=1&last=100&accelerate=0", std::nullopt},
      {"complete: key, parts (ETag before PartNumber, 9 before 10), uploadId",
       [&](ApiClient& a) {
         ignore(run(a.upload_complete("acme/x.mov", "up-1",
                                      {CompletedPart{9, "\"e9\""}, CompletedPart{10, "\"e10\""}})));
       },
       "POST", "/api/upload/complete",
       R"({"key":"acme/x.mov","parts":[{"ETag":"\"e9\"","PartNumber":9},{"ETag":"\"e10\"","PartNumber":10}],"uploadId":"up-1"})"},
      {"abort", [&](ApiClient& a) { run(a.upload_abort("acme/x.mov", "up-1")); }, "POST", "/api/upload/abort",
       R"({"key":"acme/x.mov","uploadId":"up-1"})"},
      {"done has no body", [&](ApiClient& a) { run(a.upload_done()); }, "POST", "/api/upload/done", std::nullopt},
      {"an empty query adds no question mark",
       [&](ApiClient& a) { ignore(run(a.request_json(ApiClient::Method::Get, "api/x", {}, std::nullopt))); }, "GET",
       "/api/x", std::nullopt},
      {"logout has no body", [&](ApiClient& a) { run(a.logout()); }, "POST", "/api/logout", std::nullopt},
  };
  const std::set<std::string> allowed{"host",   "user-agent",   "accept",        "accept-encoding",
                                      "cookie", "content-type", "content-length"};
  for (const Case& k : cases) {
    service.clear_requests();
    k.call(*c);
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u) << k.what;
    const RecordedRequest& r = seen[0];
    EXPECT_EQ(r.method, k.method) << k.what;
    EXPECT_EQ(r.target(), k.target) << k.what;
    EXPECT_EQ(r.header_count("User-Agent"), 1u) << k.what;
    EXPECT_EQ(*r.header("User-Agent"), "Mavrel-PC/0.1.0") << k.what;
    ASSERT_TRUE(r.header("Accept-Encoding")) << k.what;
    EXPECT_EQ(*r.header("Accept-Encoding"), "gzip") << k.what;
    ASSERT_TRUE(r.header("Accept")) << k.what;
    EXPECT_EQ(*r.header("Accept"), "*/*") << k.what;
    ASSERT_TRUE(r.header("Cookie")) << k.what;
    EXPECT_EQ(*r.header("Cookie"), session) << k.what;
    EXPECT_EQ(r.header_count("Cookie"), 1u) << k.what;
    for (const auto& [name, value] : r.headers) {
      std::string lower;
      for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(allowed.count(lower)) << k.what << ": unexpected header " << name << ": " << value;
    }
    if (k.body) {
      EXPECT_EQ(r.body, *k.body) << k.what;
      ASSERT_TRUE(r.header("Content-Type")) << k.what;
      EXPECT_EQ(*r.header("Content-Type"), "application/json") << k.what;
    } else {
      EXPECT_EQ(r.body, "") << k.what;
      EXPECT_FALSE(r.header("Content-Type")) << k.what;
    }
  }
}

TEST_F(Api, NoCookieHeaderWithoutASessionAndTheCookieGoesVerbatim) {
  auto c = client();
  EXPECT_FALSE(c->has_session());
  EXPECT_EQ(cookie_sent(*c), std::nullopt);
  c->set_cookie("session=a b\tc=d,e");
  EXPECT_TRUE(c->has_session());
  EXPECT_EQ(cookie_sent(*c), "session=a b\tc=d,e");
}

TEST_F(Api, BaseUrlLosesOnlyTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:1//", "http://h:1"}, {"/", ""},       {"http://h:1/ ", "http://h:1/ "}, {"http://h:1/a/", "http://h:1/a"},
      {"", ""},                        {"///", ""},    {"http://h:1/ //", "http://h:1/ "},
  };
  for (const auto& [given, kept] : cases) EXPECT_EQ(client_at(given)->base_url(), kept) << given;

  // A base URL with a path prefix keeps it before the request's path.
  service.push_reply("/svc/api/me", Reply{.status = 200, .body = R"({"email":"e","name":"n","bucket":"b"})"});
  auto c = client_at(service.base_url() + "/svc//");
  EXPECT_EQ(outcome(run(c->me())), "ok");
  EXPECT_EQ(service.requests().back().target(), "/svc/api/me");
}

// ---- Replies and failures ---------------------------------------------------------------------------

TEST_F(Api, StatusAndBodyRules) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string as_user;  // outcome of me()
    std::string as_json;  // outcome of a request for any JSON value
  };
  const std::string user = R"({"email":"e","name":"n","bucket":"b"})";
  const std::string unexpected = "Respuesta inesperada del servidor";
  const std::string expired = "Sesión caducada. Vuelve a entrar.";
  const Case cases[] = {
      {"200 user", 200, user, "ok", "ok"},
      {"200 user and a line feed", 200, user + "\n", "ok", "ok"},
      {"201 is a success too", 201, user, "ok", "ok"},
      {"299 is a success too", 299, user, "ok", "ok"},
      {"200 null", 200, "null", unexpected, "ok"},
      {"200 empty", 200, "", unexpected, unexpected},
      {"204", 204, "", unexpected, unexpected},
      {"200 text after the value", 200, user + " x", unexpected, unexpected},
      {"200 two values", 200, "{} {}", unexpected, unexpected},
      {"200 byte-order mark", 200, "\xEF\xBB\xBF" + user, unexpected, unexpected},
      {"200 invalid UTF-8", 200, "\"\xFF\"", unexpected, unexpected},
      {"200 HTML", 200, "<html></html>", unexpected, unexpected},
      {"200 record that does not fit", 200, R"({"email":"e","name":"n"})", unexpected, "ok"},
      {"500 with an error text", 500, R"({"error":"Algo falló","code":7})", "Servidor: 500 Algo falló",
       "Servidor: 500 Algo falló"},
      {"500 with a numeric error", 500, R"({"error":5})", "Servidor: 500 ", "Servidor: 500 "},
      {"500 with HTML", 500, "<h1>Internal</h1>", "Servidor: 500 ", "Servidor: 500 "},
      {"403 with an array", 403, R"(["error","x"])", "Servidor: 403 ", "Servidor: 403 "},
      {"404 empty", 404, "", "Servidor: 404 ", "Servidor: 404 "},
      {"502 repeated error: the last counts", 502, R"({"error":"a","error":"b"})", "Servidor: 502 b",
       "Servidor: 502 b"},
      {"502 repeated error, last not a string", 502, R"({"error":"a","error":null})", "Servidor: 502 ",
       "Servidor: 502 "},
      {"409 white space around the object", 409, " \n{\"error\":\"ya existe\"}\r\n", "Servidor: 409 ya existe",
       "Servidor: 409 ya existe"},
      {"409 text after the object", 409, R"({"error":"x"} y)", "Servidor: 409 ", "Servidor: 409 "},
      {"400 long message is never shortened", 400, R"({"error":")" + std::string(300, 'm') + R"("})",
       "Servidor: 400 " + std::string(300, 'm'), "Servidor: 400 " + std::string(300, 'm')},
      {"302 without a target", 302, "", "Servidor: 302 redirección sin destino", "Servidor: 302 redirección sin destino"},
      {"401 with an error text", 401, R"({"error":"Token caducado"})", expired, expired},
      {"401 empty", 401, "", expired, expired},
      {"200 a value nested a million deep", 200, std::string(1000000, '[') + std::string(1000000, ']'), unexpected,
       "ok"},
      {"500 whose error follows a deep member", 500,
       R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"error":"tras"})", "Servidor: 500 tras",
       "Servidor: 500 tras"},
  };
  auto c = client();
  for (const Case& k : cases) {
    service.clear_requests();
    service.push_reply("/api/me", Reply{.status = k.status, .body = k.body});
    c->set_cookie("session=keep");  // me() clears it on 401
    EXPECT_EQ(outcome(run(c->me())), k.as_user) << k.what;
    EXPECT_EQ(service.requests().size(), 1u) << k.what << ": a single attempt";
    service.push_reply("/api/any", Reply{.status = k.status, .body = k.body});
    EXPECT_EQ(outcome(run(c->request_json(ApiClient::Method::Get, "api/any", {}, std::nullopt))), k.as_json)
        << k.what;
  }
}

TEST_F(Api, EachOperationReadsItsRecord) {
  auto c = client();
  service.push_reply("/api/me", Reply{.status = 200, .body = R"(["e","n",true,["s","S"],"b","app"])"});
  const auto me = run(c->me());
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, (User{"e", "n", true, Company{"s", "S"}, "b", "app"}));

  service.push_reply("/api/ls", Reply{.status = 200,
                                      .body = R"({"path":"else/","folders":[{"name":"a","path":"else/a/"}],)"
                                              R"("files":[{"name":"f","path":"else/f","size":3,"modified":-5}]})"});
  const auto ls = run(c->ls("asked/"));
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->path, "else/");  // what the service says, not what was asked
  EXPECT_EQ(write_listing_json(*ls),
            R"({"path":"else/","folders":[{"name":"a","path":"else/a/","label":null,"count":0,"size":0}],)"
            R"("files":[{"name":"f","path":"else/f","size":3,"modified":-5}]})");

  for (const std::string bad : {R"({"path":"","folders":null,"files":[]})",
                                R"({"path":"","folders":[{"name":"a","path":"a/","count":null}],"files":[]})"}) {
    service.push_reply("/api/ls", Reply{.status = 200, .body = bad});
    EXPECT_EQ(outcome(run(c->ls(""))), "Respuesta inesperada del servidor") << bad;
  }

  service.push_reply("/api/upload/init", Reply{.status = 200, .body = R"({"mode":"single","key":"k"})"});
  const auto init = run(c->upload_init("", "a", "application/octet-stream", 1, false));
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, (UploadInit{"single", "k", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  service.push_reply("/api/upload/init", Reply{.status = 200, .body = R"({"mode":"single"})"});
  EXPECT_EQ(outcome(run(c->upload_init("", "a", "application/octet-stream", 1, false))),
            "Respuesta inesperada del servidor");

  service.push_reply("/api/upload/urls", Reply{.status = 200, .body = R"({"urls":{"1":"u1","1":"u1b","2":"u2"}})"});
  const auto urls = run(c->upload_urls("k", "u", 1, 2, false));
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->urls, (std::map<std::string, std::string>{{"1", "u1b"}, {"2", "u2"}}));

  // Replies that are dropped must still be JSON.
  for (const char* path : {"/api/mkdir", "/api/upload/complete"}) {
    for (const auto& [status, body, expected] :
         {std::tuple<int, std::string, std::string>{200, "", "Respuesta inesperada del servidor"},
          {204, "", "Respuesta inesperada del servidor"},
          {200, "{}", "ok"},
          {200, "null", "ok"},
          {201, "[1]", "ok"},
          {200, "ok", "Respuesta inesperada del servidor"}}) {
      service.push_reply(path, Reply{.status = status, .body = body});
      const auto r = std::string(path) == "/api/mkdir" ? run(c->mkdir("", "x"))
                                                       : run(c->upload_complete("k", "u", {CompletedPart{1, "e"}}));
      EXPECT_EQ(outcome(r), expected) << path << " " << status << " " << body;
    }
  }

  // A NUL byte ends no answer, held whole or read while it arrives (beyond 256 KiB): the parser
  // would take it for the text's end.
  for (const std::size_t blanks : {std::size_t{0}, std::size_t{300} << 10}) {
    service.push_reply("/api/ls", Reply{.status = 200, .body = R"({"path":"","folders":[],"files":[]})" +
                                                               std::string(blanks, ' ') + std::string("\0junk", 5)});
    EXPECT_EQ(outcome(run(c->ls(""))), "Respuesta inesperada del servidor") << blanks;
  }
}

TEST_F(Api, NoReplyIsNoConnection) {
  const auto expect_no_connection = [](const std::string& text) {
    const std::string head = "Sin conexión con el servidor (";
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(")")) << text;
    const std::string cause = text.substr(head.size(), text.size() - head.size() - 1);
    EXPECT_FALSE(cause.empty());
    EXPECT_LE(utf8::length(cause), 80u) << cause;
  };

  // Nothing listens on the port.
  {
    mavrel::testing::RawSocket closed(false);
    auto c = client_at(closed.url(""));
    const auto r = run(c->me());
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<ApiError::NoConnection>(r.error().kind));
    expect_no_connection(text_of(r.error()));
  }
  // No base URL, or one that is not a URL: nothing is sent.
  for (const std::string base : {"", "/", "not a url", "ftp://127.0.0.1:1"}) {
    auto c = client_at(base);
    const auto r = run(c->ls(""));
    ASSERT_FALSE(r) << base;
    expect_no_connection(text_of(r.error()));
  }
  EXPECT_TRUE(service.requests().empty());

  // The connection closes before any reply.
  auto c = client();
  service.push_reply("/api/me", Reply{.drop = Reply::Drop::BeforeReply});
  auto r = run(c->me());
  ASSERT_FALSE(r);
  expect_no_connection(text_of(r.error()));
  EXPECT_EQ(service.requests_to("/api/me").size(), 1u) << "a single attempt";

  // The body of a 401 cannot be read: no connection, not an expired session.
  c->set_cookie("session=kept");
  service.push_reply("/api/me", Reply{.status = 401, .body = R"({"error":"x"})", .drop = Reply::Drop::MidBody});
  r = run(c->me());
  ASSERT_FALSE(r);
  expect_no_connection(text_of(r.error()));
  EXPECT_EQ(cookie_sent(*c), "session=kept");
}

TEST_F(Api, AStoredCookieThatCannotGoInAHeaderFailsWithoutTraffic) {
  // A clear cookie in the file is taken verbatim, line feed and all; it must not reach the wire.
  write_file(session_file(),
             R"({"cookie":"session=a\r\nX-Injected: 1","origin":")" + *net::web_origin(service.base_url()) + R"("})");
  auto c = client();
  EXPECT_TRUE(c->has_session());
  const auto r = run(c->me());
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<ApiError::NoConnection>(r.error().kind)) << text_of(r.error());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(c->has_session()) << "only a 401 from api/me clears the cookie";
}

// A service behind redirects (an address that leads to another host or port, with 307 or 308):
// they are followed, as many as ten in a row, and the session cookie goes only to the origin that
// set it, never to the front that redirects; the stored session serves the next client made for
// the same address, and the service's own, and no other.
TEST_F(Api, RedirectsAreFollowedAndTheSessionGoesOnlyToTheOriginThatSetIt) {
  HttpServer front;
  front.any("/.*", [&](const HttpServer::Request& req, HttpServer::Response& res) {
    res.set_redirect(service.base_url() + req.target, req.method == "POST" ? 307 : 308);
  });
  front.start();
  auto c = client_at(front.url(""));
  const auto user = run(c->login("ana@acme.es", "pá ss"));
  ASSERT_TRUE(user) << text_of(user.error());
  EXPECT_EQ(*user, kAna);
  ASSERT_EQ(front.seen().size(), 2u);
  for (const auto& seen : front.seen()) EXPECT_FALSE(seen.has("Cookie")) << seen.path;
  const auto signed_in = service.requests_to("/api/login");
  ASSERT_EQ(signed_in.size(), 1u);
  EXPECT_EQ(signed_in[0].method, "POST");  // sent again, body and all
  EXPECT_TRUE(has_substr(signed_in[0].body, "pá ss"));
  const auto checked = service.requests_to("/api/me");
  ASSERT_EQ(checked.size(), 1u);
  ASSERT_TRUE(checked[0].header("Cookie"));
  const std::string session = *checked[0].header("Cookie");
  EXPECT_TRUE(starts_with(session, "session="));
  // Kept for the service that set it, through the address that led there.
  const auto record = read_session_record(session_file());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->cookie, session);
  EXPECT_EQ(record->origin, net::web_origin(service.base_url()));
  EXPECT_EQ(record->via, net::web_origin(front.url("")));

  // The next run through the same address signs in with it; the front still sees no session.
  auto again = client_at(front.url(""));
  ASSERT_TRUE(again->has_session());
  service.clear_requests();
  ASSERT_TRUE(run(again->me()));
  EXPECT_EQ(*service.requests_to("/api/me").at(0).header("Cookie"), session);
  for (const auto& seen : front.seen()) EXPECT_FALSE(seen.has("Cookie")) << seen.path;
  // So does a run straight at the service; a run at another server holds nothing and sends nothing.
  EXPECT_EQ(cookie_sent(*client()), session);
  HttpServer other;
  other.any("/.*", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_content("{}", "application/json"); });
  other.start();
  auto elsewhere = client_at(other.url(""));
  EXPECT_FALSE(elsewhere->has_session());
  run(elsewhere->upload_done());
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].has("Cookie"));
  EXPECT_EQ(read_session_record(session_file())->cookie, session) << "another service's session stays";

  // A session that another origin sets, at the end of the service's redirects, is that origin's:
  // the service is not sent it.
  HttpServer landing;
  landing.any("/api/me", [](const HttpServer::Request&, HttpServer::Response& res) {
    res.set_header("Set-Cookie", "session=elsewhere");
    res.set_content(R"({"email":"x","name":"x","bucket":"x"})", "application/json");
  });
  landing.start();
  auto direct = client();
  service.push_reply("/api/me", Reply{.status = 302, .headers = {{"Location", landing.url("/api/me")}}});
  ASSERT_TRUE(run(direct->me()));
  EXPECT_EQ(direct->cookie(), "session=elsewhere");
  EXPECT_EQ(read_session_record(session_file())->origin, net::web_origin(landing.url("")));
  EXPECT_EQ(cookie_sent(*direct), std::nullopt);

  // Ten redirects in a row are followed, an eleventh is not.
  service.set_handler([](const RecordedRequest& r) -> std::optional<Reply> {
    if (!r.path.starts_with("/hop/")) return std::nullopt;
    const int n = std::stoi(r.path.substr(5));
    if (n == 0) return Reply{.status = 200, .body = "{}"};
    return Reply{.status = 307, .headers = {{"Location", "/hop/" + std::to_string(n - 1)}}};
  });
  for (const auto& [hops, want] : {std::pair<int, std::string>{10, "ok"},
                                   {11, "Sin conexión con el servidor (más de 10 redirecciones)"}}) {
    auto hopping = client_at(service.base_url() + "/hop/" + std::to_string(hops));
    EXPECT_EQ(outcome(run(hopping->request_json(ApiClient::Method::Post, "x", {}, std::nullopt))), want) << hops;
  }
}

// Within the service a redirect is followed; a POST answered 302 goes on as a GET, with its
// session but without its body.
TEST_F(Api, APostRedirectedWithinTheServiceGoesOnAsAGetWithItsSession) {
  auto c = client();
  const std::string mine = service.open_session("ana@acme.es");
  c->set_cookie(mine);
  service.push_reply("/api/login", Reply{.status = 302, .headers = {{"Location", "/api/landing"}}});
  service.push_reply("/api/landing", Reply{.status = 200, .body = "{}"});
  const auto user = run(c->login("ana@acme.es", "pá ss"));
  ASSERT_TRUE(user) << text_of(user.error());
  EXPECT_EQ(*user, kAna);
  const auto landing = service.requests_to("/api/landing");
  ASSERT_EQ(landing.size(), 1u);
  EXPECT_EQ(landing[0].method, "GET");
  EXPECT_EQ(landing[0].body, "");
  EXPECT_FALSE(landing[0].header("Content-Type"));
  ASSERT_TRUE(landing[0].header("Cookie"));
  EXPECT_EQ(*landing[0].header("Cookie"), mine);
}

// A 2xx answer is read while it arrives, whatever its length up to a cap far beyond any real
// listing; what is kept of it is what the caller keeps. The fake service compresses JSON, so the
// answers also arrive as gzip.
TEST_F(Api, LargeAnswersAreReadWhileTheyArrive) {
  constexpr int kFiles = 100000;
  for (int i = 0; i < kFiles; ++i)
    service.add_file("acme/Archivo/A001C" + std::to_string(1000000 + i) + "_230415_R1AB.mov", 1000 + i, i);
  auto c = client();
  c->set_cookie(service.open_session("ana@acme.es"));

  // The whole listing (about 10 MB of JSON).
  const auto whole = run(c->ls("Archivo/"));
  ASSERT_TRUE(whole) << text_of(whole.error());
  ASSERT_EQ(whole->files.size(), std::size_t{kFiles});
  EXPECT_EQ(whole->path, "Archivo/");
  EXPECT_EQ(whole->files.back(),
            (FileEntry{"A001C1099999_230415_R1AB.mov", "Archivo/A001C1099999_230415_R1AB.mov", 1000 + 99999, 99999}));

  // The files handed on one by one, in the answer's order, and not kept in the listing.
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  const auto handed = run(c->ls("Archivo/", [&seen](FileEntry& f) { seen.emplace_back(f.name, f.size); }));
  ASSERT_TRUE(handed) << text_of(handed.error());
  EXPECT_TRUE(handed->files.empty());
  ASSERT_EQ(seen.size(), std::size_t{kFiles});
  for (std::size_t i = 0; i < seen.size(); i += 9999) {
    EXPECT_EQ(seen[i].first, whole->files[i].name);
    EXPECT_EQ(seen[i].second, whole->files[i].size);
  }

  // The record rules hold to the answer's last byte, in either kind of reading.
  std::string bad = R"({"path":"","folders":[],"files":[)";
  for (int i = 0; i < kFiles; ++i) bad += R"({"name":"f)" + std::to_string(i) + R"(","path":"p","size":1},)";
  const std::string bad_last = bad + R"({"name":"x","path":"p","size":-1}]})";
  const std::string good = bad + R"({"name":"x","path":"p","size":1}]})";
  const std::string trailing = good + " x";
  for (const std::string* body : {&bad_last, &trailing}) {
    service.push_reply("/api/ls", Reply{.status = 200, .body = *body});
    EXPECT_EQ(outcome(run(c->ls(""))), "Respuesta inesperada del servidor");
    service.push_reply("/api/ls", Reply{.status = 200, .body = *body});
    EXPECT_EQ(outcome(run(c->ls("", [](FileEntry&) {}))), "Respuesta inesperada del servidor");
  }
  service.push_reply("/api/ls", Reply{.status = 200, .body = good});
  EXPECT_EQ(outcome(run(c->ls(""))), "ok");

  // A failure's answer is only kept, up to 2 MiB: beyond that it cannot be read.
  service.push_reply("/api/me", Reply{.status = 500, .body = std::string((std::size_t{2} << 20) + 1, ' ')});
  EXPECT_TRUE(starts_with(outcome(run(c->me())), "Sin conexión con el servidor ("));
  service.push_reply("/api/me", Reply{.status = 500, .body = R"({"error":"Algo falló"})" + std::string(2 << 20, ' ')});
  EXPECT_TRUE(starts_with(outcome(run(c->me())), "Sin conexión con el servidor ("));
}

// A long answer is read where its pieces arrive, whichever driver runs the client's transfers (a
// network thread of its own, or a run time's one worker): no thread starts for it.
TEST_F(Api, ALongAnswerIsReadWithoutAThreadOfItsOwn) {
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // The fake service's threads are all up once it has answered.
  service.push_reply("/api/upload/done", Reply{.status = 200, .body = "{}"});
  run(client()->upload_done());
  for (const bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker ? "driven on a run time's worker" : "driven on the client's network thread");
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;  // 1: the request has come; 2: write the head; 3: write the rest
    const auto await_stage = [&](int want) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return stage >= want; });
    };
    const auto set_stage = [&](int to) {
      std::lock_guard lock(m);
      stage = to;
      cv.notify_all();
    };
    constexpr int kFiles = 20000;  // some 800 KB, far beyond what is held whole
    mavrel::testing::ScriptedServer server([&](mavrel::testing::Connection& conn) {
      if (conn.read_request().empty()) return;
      set_stage(1);
      await_stage(2);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                         std::string(R"({"path":"","folders":[],"files":[)");
      for (int i = 0; i < kFiles; ++i)
        head += (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(i) + R"(","path":"p","size":1})";
      if (!conn.write(head)) return;
      await_stage(3);
      conn.write("]}");
    });
    rt::Runtime one(1, 1);
    auto c = on_worker ? ApiClient::create(server.url(""), config.path(), one.executor())
                       : ApiClient::create(server.url(""), config.path());
    std::atomic<int> seen{0};
    auto listing = std::async(std::launch::async, [&] {
      auto task = [](std::shared_ptr<ApiClient> c, std::atomic<int>& seen) -> rt::Task<std::optional<std::string>> {
        auto r = co_await c->ls("", [&seen](FileEntry&) { ++seen; });
        co_return outcome(r);
      };
      return *one.block_on(task(c, seen));
    });
    await_stage(1);
    const std::size_t before = threads();
    set_stage(2);
    EXPECT_TRUE(mavrel::testing::eventually([&] { return seen.load() > 0; })) << "the answer is read as it arrives";
    EXPECT_LE(threads(), before) << "no thread has started for the answer";
    set_stage(3);
    EXPECT_EQ(listing.get(), "ok");
    EXPECT_EQ(seen.load(), kFiles);
  }
}

// An answer that would go on for ever is stopped, and holds no more memory than the piece being
// read: one that keeps to JSON's rules at the cap on what is read, one that breaks them (white
// space without end) as soon as a token outgrows what the parser holds.
TEST_F(Api, EndlessAnswersAreStopped) {
  struct Case {
    const char* what;
    std::string head;   // then `piece` again and again
    std::string piece;
    std::string outcome_start;
  };
  const std::string strings(63 << 10, 'a');
  const Case cases[] = {
      {"strings without end", R"({"path":"","folders":[],"x":[)", "\"" + strings + "\",", "Sin conexión con el servidor ("},
      {"white space without end", R"({"path":"",)", std::string(64 << 10, ' '), "Respuesta inesperada del servidor"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    mavrel::testing::ScriptedServer server([&k](mavrel::testing::Connection& conn) {
      if (conn.read_request().empty()) return;
      if (!conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + k.head)) return;
      while (conn.write(k.piece)) {
      }
    });
    auto c = ApiClient::create(server.url(""), config.path());
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_TRUE(starts_with(outcome(run(c->ls(""))), k.outcome_start));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory in its quarantine: no measure there
    EXPECT_LE(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more at the peak";
#endif
  }
}

// What the picker keeps of a listing's folders is bounded by what it can show: a hundred thousand
// are taken, one more is refused, and so are folders whose texts take more than 64 MiB, and 8
// million empty ones, at once and without the memory they would take.
TEST_F(Api, AListingsFoldersAreKeptUpToWhatAPickerCanShow) {
  struct Case {
    std::size_t folders;
    std::size_t name_length;
    std::string outcome;
  };
  const std::string refused = "Respuesta inesperada del servidor";
  const Case cases[] = {
      {100'000, 0, "ok"}, {100'001, 0, refused}, {1'000, 70'000, refused}, {8'000'000, 0, refused}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.folders) + " folders");
    mavrel::testing::ScriptedServer server([&k](mavrel::testing::Connection& conn) {
      if (conn.read_request().empty()) return;
      const auto chunk = [&conn](const std::string& piece) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return conn.write(size) && conn.write(piece) && conn.write("\r\n");
      };
      if (!conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n") ||
          !chunk(R"({"path":"","folders":[)"))
        return;
      const std::string folder = R"([")" + std::string(k.name_length, 'n') + R"(",""])";
      std::string piece;
      for (std::size_t i = 0; i < k.folders; ++i) {
        piece += i ? "," + folder : folder;
        if (piece.size() >= (256 << 10) && !chunk(std::exchange(piece, std::string()))) return;
      }
      if (chunk(piece + R"(],"files":[]})")) conn.write("0\r\n\r\n");
    });
    auto c = ApiClient::create(server.url(""), config.path());
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto listing = run(c->ls("", [](FileEntry&) {}));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(outcome(listing), k.outcome);
    if (listing) {
      EXPECT_EQ(listing->folders.size(), k.folders);
    }
// The sanitizers hold freed memory in quarantine and shadow what is used: no measure there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (k.folders > 1'000'000) {
      EXPECT_LE(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more at the peak";
      std::cout << "[ memory   ] " << k.folders << " folders: " << after.ru_maxrss - before.ru_maxrss
                << " KiB more at the peak\n";
    }
#endif
  }
}

// ---- The session cookie ---------------------------------------------------------------------------

TEST_F(Api, CookieCaptureFromSetCookie) {
  struct Case {
    const char* what;
    std::vector<std::string> set_cookies;
    std::string cookie;  // held afterwards; "session=before" when nothing was captured
  };
  const Case cases[] = {
      {"with attributes", {"session=abc; Path=/; HttpOnly"}, "session=abc"},
      {"no attributes", {"session=abc"}, "session=abc"},
      {"the last of two wins", {"session=one; Path=/", "session=two"}, "session=two"},
      {"other cookies are ignored", {"other=1; Path=/", "session=x;", "theme=dark"}, "session=x"},
      {"upper-case name", {"Session=abc"}, "session=before"},
      {"longer name", {"sessionid=abc"}, "session=before"},
      {"empty value with Max-Age 0 is stored, not cleared", {"session=; Max-Age=0"}, "session="},
      {"a byte above 0x7E skips the value", {"session=caf\xC3\xA9; Path=/"}, "session=before"},
      {"a control byte skips the value", {std::string("session=a\x01") + "b"}, "session=before"},
      {"a tab is allowed", {"session=a\tb; Path=/"}, "session=a\tb"},
      {"nothing is trimmed", {"session=x y ;Path=/"}, "session=x y "},
      {"a skipped value leaves the next one", {"session=\xFF", "session=ok"}, "session=ok"},
  };
  auto c = client();
  for (const Case& k : cases) {
    c->set_cookie("session=before");
    service.push_reply("/api/ls", Reply{.set_cookies = k.set_cookies});
    (void)run(c->ls(""));
    EXPECT_EQ(read_session_file(session_file()), k.cookie) << k.what;
    // What the next request sends (the fake's HTTP server drops trailing blanks of header values).
    std::string sent = k.cookie;
    while (sent.ends_with(' ')) sent.pop_back();
    EXPECT_EQ(cookie_sent(*c), sent) << k.what;
  }
}

TEST_F(Api, CaptureHappensWhateverTheStatus) {
  auto c = client();
  c->set_cookie("session=before");
  // A 401 carrying a new cookie: stored first, then the failure; ls does not clear it.
  service.push_reply("/api/ls", Reply{.status = 401, .body = "{}", .set_cookies = {"session=renewed"}});
  auto r = run(c->ls(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Sesión caducada. Vuelve a entrar.");
  EXPECT_EQ(cookie_sent(*c), "session=renewed");
  EXPECT_EQ(read_session_file(session_file()), "session=renewed");

  // A reply whose body never arrives still renews the session.
  service.push_reply("/api/ls", Reply{.status = 200, .body = R"({"path":"","folders":[],"files":[]})",
                                      .set_cookies = {"session=mid"}, .drop = Reply::Drop::MidBody});
  r = run(c->ls(""));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<ApiError::NoConnection>(r.error().kind));
  EXPECT_EQ(cookie_sent(*c), "session=mid");

  service.push_reply("/api/mkdir", Reply{.status = 500, .body = "", .set_cookies = {"session=from-500"}});
  EXPECT_EQ(outcome(run(c->mkdir("", "x"))), "Servidor: 500 ");
  EXPECT_EQ(cookie_sent(*c), "session=from-500");
}

// A process killed while it wrote the session file leaves its temporary file beside it: the next
// start removes it, and leaves a running process's alone.
TEST_F(Api, StartRemovesTheSessionTemporariesOfEndedProcessesOnly) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = "pc-session." + std::to_string(child) + "-2.tmp";
  const std::string running = "pc-session." + std::to_string(::getpid()) + "-7.tmp";
  write_file(config / ended, "{");
  write_file(config / running, "{");
  auto c = client();
  EXPECT_FALSE(std::filesystem::exists(config / ended));
  EXPECT_TRUE(std::filesystem::exists(config / running));
}

TEST_F(Api, SessionSurvivesANewClientAndIsNeverInTheClear) {
  {
    auto c = client();
    EXPECT_FALSE(c->has_session());
    const auto u = run(c->login("ana@acme.es", "pá ss"));
    ASSERT_TRUE(u) << text_of(u.error());
    EXPECT_EQ(*u, kAna);
    EXPECT_TRUE(c->has_session());
  }
  const RecordedRequest me_request = service.requests_to("/api/me").back();
  const std::string* cookie = me_request.header("Cookie");
  ASSERT_TRUE(cookie);
  ASSERT_TRUE(cookie->starts_with("session="));
  const std::string token = cookie->substr(8);

  const std::string file = read_file(session_file());
  EXPECT_TRUE(file.starts_with(R"({"cookie":")")) << file;
  EXPECT_TRUE(file.ends_with(R"("})")) << file;
  EXPECT_EQ(file.find(token), std::string::npos) << "the cookie is in the file in the clear";
  EXPECT_EQ(file.find("session="), std::string::npos);

  auto again = client();
  EXPECT_TRUE(again->has_session());
  const auto u = run(again->me());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->email, "ana@acme.es");
  const RecordedRequest second = service.requests_to("/api/me").back();
  EXPECT_EQ(*second.header("Cookie"), *cookie);

  // Another user's key (another data folder) cannot read it: no session, file untouched.
  TempDir other("mavrel-data");
  ::setenv("XDG_DATA_HOME", other.path().c_str(), 1);
  EXPECT_FALSE(client()->has_session());
  EXPECT_EQ(read_file(session_file()), file);
}

TEST_F(Api, MalformedSessionFileMeansNoSessionAndStaysUntouched) {
  for (const std::string text : {R"({"cookie":"session=x","n":1})", "not json", R"({"cookie":"v1:AAAA"})", "",
                                 "\xEF\xBB\xBF{}", R"(["session=x"])"}) {
    write_file(session_file(), text);
    auto c = client();
    EXPECT_FALSE(c->has_session()) << text;
    EXPECT_EQ(cookie_sent(*c), std::nullopt);
    EXPECT_EQ(read_file(session_file()), text);
  }
}

TEST_F(Api, SignIn) {
  auto c = client();
  // Wrong password: the fixed text, api/me not called, an earlier cookie kept.
  c->set_cookie("session=earlier");
  auto r = run(c->login("ana@acme.es", "wrong"));
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Servidor: 401 Email o contraseña incorrectos");
  EXPECT_TRUE(service.requests_to("/api/me").empty());
  EXPECT_EQ(cookie_sent(*c), "session=earlier");
  EXPECT_EQ(read_session_file(session_file()), "session=earlier");

  struct Case {
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {{.status = 429, .body = R"({"error":"Too many"})"}, "Servidor: 429 Demasiados intentos, espera un minuto"},
      {{.status = 403, .body = R"({"error":"Cuenta bloqueada"})"}, "Servidor: 403 Cuenta bloqueada"},
      {{.status = 500, .body = ""}, "Servidor: 500 "},
      {{.status = 200, .body = "", .set_cookies = {"session=from-empty"}}, "Respuesta inesperada del servidor"},
  };
  for (const Case& k : cases) {
    service.push_reply("/api/login", k.reply);
    r = run(c->login("ana@acme.es", "pá ss"));
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), k.text);
    EXPECT_TRUE(service.requests_to("/api/me").empty());
  }
  // The empty 200 still stored and saved its cookie.
  EXPECT_EQ(read_session_file(session_file()), "session=from-empty");

  drop_every("/api/login");
  r = run(c->login("ana@acme.es", "pá ss"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<ApiError::NoConnection>(r.error().kind));
  EXPECT_TRUE(service.requests_to("/api/me").empty());
  EXPECT_EQ(read_session_file(session_file()), "session=from-empty");
  service.set_handler(nullptr);

  // Signed in, but api/me says 401: the new cookie is cleared again, and the file removed.
  service.push_reply("/api/me", Reply{.status = 401, .body = "{}"});
  r = run(c->login("ana@acme.es", "pá ss"));
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Sesión caducada. Vuelve a entrar.");
  EXPECT_FALSE(c->has_session());
  EXPECT_FALSE(std::filesystem::exists(session_file()));

  // A real sign-in, then the password is in no file of ours.
  r = run(c->login("ana@acme.es", "pá ss"));
  ASSERT_TRUE(r);
  for (const auto& e : std::filesystem::recursive_directory_iterator(config.path()))
    EXPECT_EQ(read_file(e.path()).find("pá ss"), std::string::npos);
}

TEST_F(Api, CurrentUserAndSignOut) {
  auto c = client();
  ASSERT_TRUE(run(c->login("root@mavrel.es", "root-pw")));
  const auto cookie = *cookie_sent(*c);

  // No connection: cookie and file stay.
  drop_every("/api/me");
  EXPECT_FALSE(run(c->me()));
  service.set_handler(nullptr);
  EXPECT_TRUE(c->has_session());
  EXPECT_EQ(read_session_file(session_file()), cookie);

  // Any other failure: the same.
  service.push_reply("/api/me", Reply{.status = 503, .body = ""});
  EXPECT_EQ(outcome(run(c->me())), "Servidor: 503 ");
  EXPECT_TRUE(c->has_session());

  // A 401 to any other request keeps the session.
  service.push_reply("/api/ls", Reply{.status = 401, .body = ""});
  EXPECT_EQ(outcome(run(c->ls(""))), "Sesión caducada. Vuelve a entrar.");
  service.push_reply("/api/upload/init", Reply{.status = 401, .body = ""});
  EXPECT_EQ(outcome(run(c->upload_init("acme/", "a", "t", 1, false))), "Sesión caducada. Vuelve a entrar.");
  EXPECT_TRUE(c->has_session());
  EXPECT_EQ(read_session_file(session_file()), cookie);

  // Sign-out: the service ends the session, and so does the client (the service's expiring
  // "session=" cookie is captured first and then cleared with the rest).
  run(c->logout());
  EXPECT_FALSE(c->has_session());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_FALSE(service.session_valid(cookie));
  EXPECT_EQ(outcome(run(c->me())), "Sesión caducada. Vuelve a entrar.");

  // Sign-out with the service unreachable still signs out locally and reports nothing.
  auto offline = client_at("http://127.0.0.1:1");
  offline->set_cookie("session=offline");
  run(offline->logout());
  EXPECT_FALSE(offline->has_session());
  EXPECT_FALSE(std::filesystem::exists(session_file()));

  // A session that expired at the service: api/me clears it here too.
  ASSERT_TRUE(run(c->login("root@mavrel.es", "root-pw")));
  service.expire_sessions();
  EXPECT_EQ(outcome(run(c->me())), "Sesión caducada. Vuelve a entrar.");
  EXPECT_FALSE(c->has_session());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(Api, SetCookieWithNoValueAndNoFileChangesNothing) {
  auto c = client();
  c->set_cookie(std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(config.path()));
  EXPECT_FALSE(c->has_session());
}

TEST_F(Api, UnwritableConfigurationFolderKeepsTheCookieInMemory) {
  // A "folder" that is a file: nothing can be written under it, whoever runs the test.
  write_file(config / "blocked", "");
  auto c = ApiClient::create(service.base_url(), config / "blocked");
  c->set_cookie("session=memory-only");
  EXPECT_TRUE(c->has_session());
  EXPECT_EQ(cookie_sent(*c), "session=memory-only");
  c->set_cookie(std::nullopt);
  EXPECT_FALSE(c->has_session());
}

TEST_F(Api, ConcurrentCookieChangesNeverLeaveAMixedFile) {
  auto c = client();
  std::set<std::string> values;
  for (int i = 0; i < 16; ++i) values.insert("session=thread-" + std::to_string(i) + "-" + std::string(100, 'v'));
  std::vector<std::thread> threads;
  int n = 0;
  for (const std::string& v : values) {
    const bool clears = n++ % 4 == 0;
    threads.emplace_back([&c, v, clears] {
      for (int k = 0; k < 25; ++k) c->set_cookie(clears && k % 3 == 0 ? std::nullopt : std::optional<std::string>(v));
    });
  }
  for (auto& t : threads) t.join();

  // The file is one whole record that agrees with the cookie in memory, or absent when it is none.
  const auto held = cookie_sent(*c);
  if (held) {
    EXPECT_TRUE(values.count(*held));
    EXPECT_EQ(read_session_file(session_file()), held);
  } else {
    EXPECT_FALSE(std::filesystem::exists(session_file()));
  }
  for (const auto& e : std::filesystem::directory_iterator(config.path()))
    EXPECT_EQ(e.path(), session_file()) << "a temporary file was left behind";

  // Many replies renewing the session at once, through the real capture.
  std::atomic<int> counter{0};
  service.set_handler([&counter](const RecordedRequest&) -> std::optional<Reply> {
    return Reply{.set_cookies = {"session=renewed-" + std::to_string(counter++)}};
  });
  auto many = [](ApiClient& a) -> rt::Task<void> {
    for (int i = 0; i < 10; ++i) (void)co_await a.ls("");
  };
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 8; ++i)
    futures.push_back(rt::asio::co_spawn(runtime.executor(), many(*c), rt::asio::use_future));
  for (auto& f : futures) f.get();
  service.set_handler(nullptr);
  const auto last = read_session_file(session_file());
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->starts_with("session=renewed-"));
  EXPECT_EQ(cookie_sent(*c), last);
}

// ---- The service model, through the client ------------------------------------------------------

TEST_F(Api, FoldersAndUploadsAgainstTheServiceModel) {
  auto c = client();
  ASSERT_TRUE(run(c->login("ana@acme.es", "pá ss")));

  EXPECT_EQ(write_listing_json(*run(c->ls(""))), R"({"path":"","folders":[],"files":[]})");
  ASSERT_TRUE(run(c->mkdir("", trim_white_space("  Día 1\t"))));
  EXPECT_EQ(outcome(run(c->mkdir("", "Día 1"))), "Servidor: 409 La carpeta ya existe");
  EXPECT_EQ(outcome(run(c->mkdir("Nope/", "x"))), "Servidor: 404 La carpeta no existe");
  EXPECT_EQ(outcome(run(c->ls("Nope/"))), "Servidor: 404 La carpeta no existe");
  service.add_file("acme/Día 1/clip.mov", 1234, 1700000000);

  auto root = run(c->ls(""));
  ASSERT_TRUE(root);
  EXPECT_EQ(write_listing_json(*root),
            R"({"path":"","folders":[{"name":"Día 1","path":"Día 1/","label":null,"count":1,"size":1234}],"files":[]})");

  // A small file: a single target on the store; once the store holds it, it is listed.
  service.set_store("http://127.0.0.1:9/store", "http://127.0.0.1:9/fast");
  std::map<std::string, std::uint64_t> stored;
  std::mutex stored_m;
  service.set_store_hooks({.object_size = [&](const std::string& key) -> std::optional<std::uint64_t> {
    std::lock_guard l(stored_m);
    const auto it = stored.find(key);
    return it == stored.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }});
  const auto single = run(c->upload_init("Día 1/Sub/", "a b.wav", "application/octet-stream", 10, true));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->mode, "single");
  EXPECT_EQ(single->key, "acme/Día 1/Sub/a b.wav");
  ASSERT_TRUE(single->url);
  EXPECT_TRUE(single->url->starts_with("http://127.0.0.1:9/fast/acme/D%C3%ADa%201/Sub/a%20b.wav?")) << *single->url;
  EXPECT_EQ(single->content_type, "application/octet-stream");
  EXPECT_EQ(write_listing_json(*run(c->ls("Día 1/Sub/"))), R"({"path":"Día 1/Sub/","folders":[],"files":[]})");
  {
    std::lock_guard l(stored_m);
    stored[single->key] = 10;
  }
  EXPECT_EQ(write_listing_json(*run(c->ls("Día 1/Sub/"))),
            R"({"path":"Día 1/Sub/","folders":[],"files":[{"name":"a b.wav","path":"Día 1/Sub/a b.wav","size":10,"modified":0}]})");

  // A large file: multipart, part URLs, completion, abort and the end of a run.
  const auto multi = run(c->upload_init("Día 1/", "big.mov", "application/octet-stream", 40000000, false));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->mode, "multipart");
  ASSERT_TRUE(multi->upload_id);
  EXPECT_EQ(multi->part_size, 33554432u);
  const auto urls = run(c->upload_urls(multi->key, *multi->upload_id, 1, 2, false));
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->urls.size(), 2u);
  EXPECT_TRUE(urls->urls.at("2").starts_with("http://127.0.0.1:9/store/acme/D%C3%ADa%201/big.mov?partNumber=2&uploadId="));
  EXPECT_EQ(outcome(run(c->upload_urls(multi->key, "unknown", 1, 2, false))), "Servidor: 404 Subida desconocida");
  ASSERT_TRUE(run(c->upload_complete(multi->key, *multi->upload_id, {{1, "\"e1\""}, {2, "\"e2\""}})));
  ASSERT_EQ(service.completed_uploads().size(), 1u);
  EXPECT_EQ(service.completed_uploads()[0].parts,
            (std::vector<std::pair<std::uint32_t, std::string>>{{1, "\"e1\""}, {2, "\"e2\""}}));
  run(c->upload_abort("acme/x", "y"));
  run(c->upload_done());
  EXPECT_EQ(service.aborted_uploads().size(), 1u);
  EXPECT_EQ(service.done_count(), 1);
  EXPECT_EQ(service.issued_keys(), (std::vector<std::string>{"acme/Día 1/Sub/a b.wav", "acme/Día 1/big.mov"}));
}

TEST_F(Api, AnAdministratorSeesTheCompaniesAtTheRoot) {
  service.add_company("zeta", "Zeta Films");
  service.add_folder("acme/Rodaje/");
  auto c = client();
  const auto u = run(c->login("root@mavrel.es", "root-pw"));
  ASSERT_TRUE(u);
  EXPECT_EQ(write_user_json(*u),
            R"({"email":"root@mavrel.es","name":"Root","is_admin":true,"company":null,"bucket":"main-bucket","app_name":"Mavrel"})");
  const auto root = run(c->ls(""));
  ASSERT_TRUE(root);
  EXPECT_EQ(write_listing_json(*root),
            R"({"path":"","folders":[{"name":"acme","path":"acme/","label":"Acmé Producciones","count":1,"size":0},)"
            R"({"name":"zeta","path":"zeta/","label":"Zeta Films","count":0,"size":0}],"files":[]})");
  EXPECT_EQ(outcome(run(c->upload_init("", "a", "application/octet-stream", 1, false))),
            "Servidor: 400 Elige una carpeta de empresa");
  const auto init = run(c->upload_init("acme/Rodaje/", "a", "application/octet-stream", 1, false));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->key, "acme/Rodaje/a");
}

TEST_F(Api, ManyRequestsAtOnceShareOneClient) {
  auto c = client();
  ASSERT_TRUE(run(c->login("ana@acme.es", "pá ss")));
  service.add_folder("acme/A/");
  // Replies come back out of order: the earlier requests wait longest.
  std::atomic<int> order{0};
  service.set_handler([&order](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.path != "/api/ls") return std::nullopt;
    return Reply{.delay = std::chrono::milliseconds(10 * (20 - order++))};
  });
  auto list = [](ApiClient& a, std::string path) -> rt::Task<std::string> {
    auto r = co_await a.ls(std::move(path));
    co_return r ? r->path : api_error_text(r.error());
  };
  std::vector<std::future<std::string>> futures;
  for (int i = 0; i < 20; ++i)
    futures.push_back(rt::asio::co_spawn(runtime.executor(), list(*c, i % 2 ? "A/" : ""), rt::asio::use_future));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(futures[i].get(), i % 2 ? "A/" : "");
  service.set_handler(nullptr);
  EXPECT_EQ(service.requests_to("/api/ls").size(), 20u);
}

TEST_F(Api, AServiceThatStopsWhileAReplyIsDelayedEndsTheRequest) {
  auto other = std::make_unique<FakeService>();
  other->push_reply("/api/me", Reply{.delay = std::chrono::minutes(10)});
  auto c = client_at(other->base_url());
  auto pending = rt::asio::co_spawn(
      runtime.executor(), [](ApiClient& a) -> rt::Task<bool> { co_return (co_await a.me()).ok(); }(*c),
      rt::asio::use_future);
  ASSERT_TRUE(mavrel::testing::eventually([&] { return !other->requests().empty(); }));
  other.reset();  // must not wait for the delay
  EXPECT_FALSE(pending.get());
}

// ---- Hostile peers -------------------------------------------------------------------------------------

// Signed in to one service, a start that names another sends that one no cookie, and what it does
// there leaves the first service's session in place.
TEST_F(Api, TheSessionGoesOnlyToTheServiceThatSetIt) {
  const std::string mine = service.open_session("ana@acme.es");
  client()->set_cookie(mine);
  HttpServer other;
  other.any("/.*", [](const HttpServer::Request&, HttpServer::Response& res) {
    res.status = 401;
    res.set_content("{}", "application/json");
  });
  other.start();
  {
    auto c = client_at(other.url(""));
    EXPECT_FALSE(c->has_session());
    EXPECT_EQ(outcome(run(c->me())), "Sesión caducada. Vuelve a entrar.");
    run(c->logout());
  }
  ASSERT_EQ(other.request_count(), 2u);
  for (const auto& r : other.seen()) EXPECT_FALSE(r.has("Cookie")) << r.path;
  EXPECT_EQ(read_session_file(session_file()), mine);

  // The service itself, however its address is written, still gets it.
  const std::string port = std::to_string(service.port());
  for (const std::string& base : {service.base_url(), "HTTP://127.0.0.1:" + port + "//"}) {
    auto c = client_at(base);
    EXPECT_TRUE(c->has_session()) << base;
  }
  EXPECT_EQ(cookie_sent(*client()), mine);
}

// A session file written before origins were recorded belongs to the built-in service: it is not
// handed to a server that a start names, and the file stays for the built-in service.
TEST_F(Api, ASessionWithoutItsOriginIsTheBuiltInServices) {
  const std::string legacy = R"({"cookie":"session=legacy"})";
  write_file(session_file(), legacy);
  EXPECT_FALSE(client()->has_session());
  EXPECT_EQ(cookie_sent(*client()), std::nullopt);
  const std::string builtin = MAVREL_DEFAULT_SERVER;
  EXPECT_TRUE(client_at(builtin)->has_session());
  EXPECT_TRUE(client_at(builtin + "/")->has_session());
  EXPECT_EQ(read_file(session_file()), legacy);

  // A sign-in here records this service as the owner.
  auto c = client();
  ASSERT_TRUE(run(c->login("ana@acme.es", "pá ss")));
  EXPECT_TRUE(client()->has_session());
  EXPECT_FALSE(client_at(builtin)->has_session());
}

// Ten thousand Set-Cookie headers in one reply: the session file is sealed and written once, from
// the first few hundred of them.
TEST_F(Api, ASetCookieFloodWritesTheSessionOnce) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  for (int i = 0; i < 10000; ++i) head += "Set-Cookie: session=" + std::to_string(i) + "\r\n";
  const std::string body = R"({"path":"","folders":[],"files":[]})";
  mavrel::testing::ScriptedServer flooding([&](mavrel::testing::Connection& conn) {
    while (!conn.read_request().empty())
      if (!conn.write(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) return;
  });
  auto c = client_at(flooding.url(""));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, config.path().c_str(), IN_MOVED_TO), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(run(c->ls(""))), "ok");
  std::cout << "[ flood    ] sign-in reply with 10,000 Set-Cookie headers: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
  int writes = 0;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len && std::string(e->name) == "pc-session.json") ++writes;
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(read_session_file(session_file()), "session=199") << "the last of the first 200";
}

// What the user reads when the service misbehaves: the fixed texts, with a short Spanish detail.
TEST_F(Api, FailureTextsAreShortAndSpanish) {
  mavrel::testing::RawSocket refused(false);
  EXPECT_EQ(outcome(run(client_at(refused.url(""))->me())),
            "Sin conexión con el servidor (no se puede conectar con 127.0.0.1:" + std::to_string(refused.port()) + ")");

  auto c = client();
  service.push_reply("/api/me", Reply{.set_cookies = {"session=" + std::string(120 * 1000, 'k')}});
  EXPECT_EQ(outcome(run(c->me())), "Sin conexión con el servidor (cabecera demasiado grande o memoria agotada)");

  // A redirect that cannot be followed says so: without a target, or out of the web.
  service.push_reply("/api/login", Reply{.status = 307, .body = ""});
  EXPECT_EQ(outcome(run(c->login("ana@acme.es", "pá ss"))), "Servidor: 307 redirección sin destino");
  service.push_reply("/api/login", Reply{.status = 301, .body = "", .headers = {{"Location", "ftp://files.example/x"}}});
  EXPECT_EQ(outcome(run(c->login("ana@acme.es", "pá ss"))), "Servidor: 301 redirige fuera del servicio");
}
