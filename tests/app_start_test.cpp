// Start-up choices that need no service: the configuration folder, the base URL, the options of
// the command-line mode and its speed text.
#include "app/app_main.h"
#include "app/cli.h"
#include "platform/config_dir.h"
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using mavrel::app::choose_base_url;
using mavrel::app::parse_cli_options;
using Args = std::vector<std::string>;

TEST(ConfigDir, XdgThenHomeThenWorkingFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/Mavrel"},
      {nullptr, "/home/u", "/home/u/.config/Mavrel"},
      {"", "/home/u", "/home/u/.config/Mavrel"},             // empty counts as unset
      {"relative/conf", "/home/u", "/home/u/.config/Mavrel"},  // so does a relative path
      {nullptr, nullptr, "./Mavrel"},
      {nullptr, "", "./Mavrel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mavrel::platform::config_dir_from(c.xdg, c.home), std::filesystem::path(c.want))
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(BaseUrl, FirstServerArgumentThenEnvironmentThenDefault) {
  const std::string def = MAVREL_DEFAULT_SERVER;
  struct Case {
    Args args;
    const char* env;
    std::string want;
  };
  const Case cases[] = {
      {{"mavrel"}, nullptr, def},
      {{"mavrel", "--server", "http://a/"}, nullptr, "http://a/"},  // the client trims the slash, not this
      {{"mavrel", "--server", ""}, "http://env", ""},               // an empty value still wins
      {{"mavrel", "--server", "--upload"}, nullptr, "--upload"},     // taken verbatim
      {{"mavrel", "--server", "http://a", "--server", "http://b"}, nullptr, "http://a"},
      {{"mavrel", "--server"}, "http://env", "http://env"},          // nothing follows: falls through
      {{"mavrel", "--server"}, nullptr, def},
      {{"mavrel", "x", "--server"}, "", ""},                         // set but empty
      {{"mavrel", "--server", "http://arg"}, "http://env", "http://arg"},
      {{"mavrel", "--SERVER", "http://arg"}, nullptr, def},          // case-sensitive
      {{"mavrel"}, "http://\xff", def},                              // not UTF-8: counts as unset
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(choose_base_url(c.args, c.env), c.want) << shown << "env=" << (c.env ? c.env : "(unset)");
  }
}

TEST(CliOptions, FirstOccurrenceAndValuesTakenVerbatim) {
  {
    auto o = parse_cli_options({"mavrel", "--upload", "a", "b", "--dest", "x", "c"});
    EXPECT_EQ(o.paths, (Args{"a", "b"}));  // the path list ends at the first "--" argument
    EXPECT_EQ(o.dest, "x");
    EXPECT_FALSE(o.login_given);
    EXPECT_EQ(o.server, std::nullopt);
  }
  {
    auto o = parse_cli_options({"mavrel", "--dest", "d1", "--upload", "-", "", "x y", "--", "z", "--dest", "d2"});
    EXPECT_EQ(o.paths, (Args{"-", "", "x y"}));  // "-" and "" are paths, "--" ends the list
    EXPECT_EQ(o.dest, "d1");
  }
  {
    auto o = parse_cli_options({"mavrel", "--login", "--dest", "x", "--upload", "f", "--upload", "g"});
    ASSERT_TRUE(o.login.has_value());
    EXPECT_EQ(o.login->first, "--dest");
    EXPECT_EQ(o.login->second, "x");
    EXPECT_EQ(o.dest, "x");  // each option is sought on its own
    EXPECT_EQ(o.paths, (Args{"f"}));
  }
  {
    auto o = parse_cli_options({"mavrel", "--upload", "--server", "--login", "a@b"});
    EXPECT_TRUE(o.paths.empty());
    EXPECT_EQ(o.server, "--login");
    EXPECT_TRUE(o.login_given);
    EXPECT_FALSE(o.login.has_value());  // one value is not enough
  }
  {
    auto o = parse_cli_options({"mavrel", "--upload", "f", "--dest"});
    EXPECT_EQ(o.dest, std::nullopt);  // nothing after it: ignored
    EXPECT_EQ(parse_cli_options({"mavrel", "--login"}).login, std::nullopt);
    EXPECT_EQ(parse_cli_options({"mavrel", "--server"}).server, std::nullopt);
    EXPECT_EQ(parse_cli_options({"mavrel", "--login", "e", "p"}).login, std::make_optional(std::pair<std::string, std::string>("e", "p")));
  }
}

TEST(CliOptions, SpeedTextDropsTheFraction) {
  struct Case {
    double speed;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 bytes/s"},
      {0.99, "0 bytes/s"},
      {-3, "0 bytes/s"},
      {std::numeric_limits<double>::quiet_NaN(), "0 bytes/s"},
      {999.9, "999 bytes/s"},
      {1000, "1.0 KB/s"},
      {1234567, "1.2 MB/s"},
      {std::numeric_limits<double>::infinity(), "18446744.1 TB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(mavrel::app::format_speed(c.speed), c.want) << c.speed;
}

// The progress line, and what it says while the servers do not answer.
TEST(CliOptions, ProgressLineSaysForHowLongTheServerHasNotAnswered) {
  mavrel::uploader::StateSnapshot s;
  s.summary.active = 26;
  s.speed = 4.4e6;
  s.route = "Ruta directa (12 ms)";
  EXPECT_EQ(mavrel::app::progress_line(s), "\r26 en curso · 4.4 MB/s · Ruta directa (12 ms)        ");
  s.speed = 0;
  s.no_answer_for = 20;
  EXPECT_EQ(mavrel::app::progress_line(s),
            "\r26 en curso · 0 bytes/s · sin respuesta del servidor desde hace 20 s · Ruta directa (12 ms)        ");
  s.route.clear();
  EXPECT_EQ(mavrel::app::progress_line(s), "\r26 en curso · 0 bytes/s · sin respuesta del servidor desde hace 20 s ·         ");
}
