// The application description: identity, window, permission table, default icon, and the thread
// it is built on.
#include "app/window_app.h"
#include "platform/resources.h"
#include "shell/app_description.h"
#include "shell/run_window.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

using namespace mavrel;

namespace {

// The window's own settings are checked on the real window (shell_ui_test); here, that what the
// identity names agrees with what the build, the window, the version block and the launcher use.
TEST(AppDescription, TheIdentityAgreesWithTheBuildTheWindowAndTheLauncher) {
  auto built = shell::build_app_description(app::window_app(), shell::embedded_assets());
  ASSERT_TRUE(built) << built.error();
  const auto& d = *built;

  // One version, the project's, in the description and the version block (text and numbers).
  const auto project = shell::SemVer::parse(MAVREL_VERSION);
  ASSERT_TRUE(project) << MAVREL_VERSION;
  EXPECT_EQ(std::tie(d.identity.version.major, d.identity.version.minor, d.identity.version.patch),
            std::tie(project->major, project->minor, project->patch));
  const auto& block = platform::version_info();
  EXPECT_EQ(block.file_version, MAVREL_VERSION);
  EXPECT_EQ(block.product_version, MAVREL_VERSION);
  EXPECT_EQ((std::vector<std::uint64_t>(std::begin(block.numeric_version), std::end(block.numeric_version))),
            (std::vector<std::uint64_t>{project->major, project->minor, project->patch, 0}));

  // One name: the window's title, the version block's, the launcher's.
  EXPECT_EQ(d.window.title, d.identity.product_name);
  EXPECT_EQ(block.product_name, d.identity.product_name);
  // The launcher entry and the icons are installed under the identifier.
  const auto entry = mavrel::testing::read_file(std::filesystem::path(MAVREL_SOURCE_DIR) / "packaging" /
                                        (d.identity.identifier + ".desktop.in"));
  ASSERT_FALSE(entry.empty()) << "no launcher entry named after " << d.identity.identifier;
  EXPECT_NE(entry.find("\nName=" + d.identity.product_name + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + d.identity.identifier + "\n"), std::string::npos) << entry;

  // The one-line description names the product and the host of the service the build points at.
  std::string host = MAVREL_DEFAULT_SERVER;
  host = host.substr(host.find("://") + 3);
  host = host.substr(0, host.find_first_of(":/"));
  EXPECT_TRUE(d.identity.description.starts_with(d.identity.product_name)) << d.identity.description;
  EXPECT_NE(d.identity.description.find(host), std::string::npos) << d.identity.description;

  // The window shows a page file, and is the window the permission table grants.
  EXPECT_NE(d.assets.find("/" + d.window.start_page), nullptr) << d.window.start_page;
  EXPECT_EQ(d.assets.rows.data(), shell::embedded_assets().rows.data());
  EXPECT_TRUE(d.permissions.allows(shell::kDialogOpenCommand, d.window.label));
  EXPECT_EQ(d.scripts.size(), 2u);
}

TEST(AppDescription, PermissionTableGrantsTheDialogAndListeningToMainOnly) {
  auto d = shell::build_app_description(app::window_app(), shell::embedded_assets());
  ASSERT_TRUE(d) << d.error();
  const auto& p = d->permissions;
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  } cases[] = {
      {"shell:dialog.open", "main", true},     {"shell:event.listen", "main", true},
      {"shell:dialog.open", "other", false},   {"shell:dialog.open", "main2", false},
      {"shell:event.listen", "Main", false},   {"shell:window.set_title", "main", false},
      {"shell:dialog.save", "main", false},    {"shell:event.emit", "main", false},
      {"get_state", "main", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.allows(c.command, c.window), c.allowed) << c.command << " " << c.window;
}

TEST(AppDescription, VersionParses) {
  struct Case {
    const char* text;
    bool ok;
  } versions[] = {{"0.1.0", true},  {"1.22.333", true}, {"1.2.3-rc.1", false}, {"1.2", false},
                  {"01.2.3", false}, {"a.b.c", false},  {"1.2.3.4", false},    {"", false},
                  {"1..3", false}};
  for (const auto& c : versions) EXPECT_EQ(static_cast<bool>(shell::SemVer::parse(c.text)), c.ok) << c.text;
  auto v = shell::SemVer::parse("1.22.333");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
}

TEST(AppDescription, IconGroupHoldsSixPngImages) {
  EXPECT_FALSE(platform::icon_group(1));
  auto group = platform::icon_group(platform::kApplicationIconGroup);
  ASSERT_TRUE(group);
  std::vector<int> sizes;
  for (const auto& image : *group) {
    sizes.push_back(image.size);
    const auto png = mavrel::testing::read_png(image.png.data(), image.png.size());
    ASSERT_TRUE(png.written);
    ASSERT_TRUE(png.closed);
    EXPECT_EQ(png.width, image.size);
    EXPECT_EQ(png.height, image.size);
    EXPECT_TRUE(png.alpha);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

// One pixel of an icon: red, green, blue, alpha.
std::array<int, 4> pixel(const shell::WindowIcon& icon, int x, int y) {
  const auto* p = &icon.rgba[(static_cast<size_t>(y) * icon.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(AppDescription, DefaultIconIsTheLogoAtTheLargeIconSize) {
  EXPECT_EQ(shell::large_icon_size(), 32);
  auto d = shell::build_app_description(app::window_app(), shell::embedded_assets());
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(d->default_icon);
  const auto& icon = *d->default_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(pixel(icon, 0, 0)[3], 0);                          // outside the rounded corner
  EXPECT_EQ(pixel(icon, 16, 2), (std::array<int, 4>{0x2f, 0x6d, 0xf6, 255}));  // the accent tile
  EXPECT_EQ(pixel(icon, 9, 16), (std::array<int, 4>{255, 255, 255, 255}));    // the white mark
}

TEST(AppDescription, IconLoadingPicksScalesOrGivesNone) {
  auto group = platform::icon_group(platform::kApplicationIconGroup);
  ASSERT_TRUE(group);
  for (int size : {16, 24, 40, 256, 300}) {
    auto icon = shell::load_window_icon(group, size);
    ASSERT_TRUE(icon) << size;
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
    EXPECT_EQ(icon->rgba.size(), static_cast<size_t>(size) * size * 4);
  }
  EXPECT_FALSE(shell::load_window_icon(std::nullopt, 32));
  EXPECT_FALSE(shell::load_window_icon(std::span<const platform::IconImage>{}, 32));
  static const unsigned char kNotPng[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  const platform::IconImage broken[] = {{32, kNotPng}};
  EXPECT_FALSE(shell::load_window_icon(std::span<const platform::IconImage>(broken), 32));
}

TEST(AppDescription, IsBuiltOnAThreadOfItsOwn) {
  auto d = shell::build_description_on_own_thread(app::window_app(), shell::embedded_assets());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->window.label, "main");
  EXPECT_TRUE(d->default_icon);
}

}  // namespace
