/*
 * Feeds literal file contents to the two parsers that find an application id, so neither a sandbox
 * nor a systemd session is needed. Each test holds a table that pairs an input with the expected
 * id, and one loop runs the parser over the rows. std::nullopt marks input that must yield no id.
 * A failing row prints its input, which tells it from the others.
 */
#include "platform/linux/process/cgroup_app_id.h"

#include <gtest/gtest.h>

namespace micwatch::platform_linux {
namespace {

// The group decides, not the key: the name under [Instance] is passed over until the [Application]
// header. "namespace=x" also starts with "name", but an 's' follows where '=' is needed, so
// reading goes on to "name=", whose empty value gives nothing.
TEST(AppIdFromFlatpakInfo, TakesTheNameOfTheApplicationGroupOnly) {
  struct Case {
    std::string info;
    std::optional<std::string> appId;
  };
  const Case cases[] = {
      {"[Application]\nname=org.example.App\n", "org.example.App"},
      {"[Application]\r\nname = org.example.App \r\nruntime=runtime/x\r\n", "org.example.App"},
      {"[Instance]\nname=org.example.Wrong\n[Application]\nruntime=x\nname=org.example.App\n",
       "org.example.App"},
      {"[Runtime]\nname=org.example.Runtime\n", std::nullopt},
      {"[Application]\nnamespace=x\nname=\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(appIdFromFlatpakInfo(c.info), c.appId) << c.info;
}

// "app-gnome-org.gnome.Terminal-1234.scope" loses "app-" and ".scope", splits at '-' into gnome,
// org.gnome.Terminal and 1234, and drops the last field. Of the two left, the first has no dot and
// passes as a launcher, so the second is the id.
TEST(AppIdFromCgroup, FindsTheApplicationIdOfTheInnermostAppUnit) {
  const std::string user = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
  struct Case {
    std::string cgroup;
    std::optional<std::string> appId;
  };
  // Raw literals hand the parser the backslash itself, so their line feed has to come from an
  // ordinary literal beside them. Splitting at '-' comes before unescaping: \x2d therefore stays
  // inside an id, while in "Cut\x2-1" the field ends after "\x2", too short for an escape.
  const Case cases[] = {
      {user + "app-gnome-org.gnome.Terminal-1234.scope\n", "org.gnome.Terminal"},
      {user + "app-org.kde.konsole-1a2b3c.scope\n", "org.kde.konsole"},
      {user + "app-org.kde.dolphin@a1b2.service\n", "org.kde.dolphin"},
      {user + "app-gnome-org.gnome.Nautilus@12-34.service\n", "org.gnome.Nautilus"},
      {user + "app-org.example.Daemon.service\n", "org.example.Daemon"},
      {user + "app-flatpak-org.mozilla.firefox-2044.scope\n", "org.mozilla.firefox"},
      {user + R"(app-flatpak-org.example.My\x2dApp-5678.scope)"
              "\n",
       "org.example.My-App"},
      {user + R"(app-flatpak-org.example.My\x2DApp-5678.scope)"
              "\n",
       "org.example.My-App"},
      {user + R"(app-org.example.Caf\xc3\xa9-9.scope)"
              "\n",
       "org.example.Caf\xC3\xA9"},
      // Delegated subgroups and nested units: the innermost app unit counts.
      {user + "app-org.example.Editor@3.service/worker\n", "org.example.Editor"},
      {user + "app-org.example.Outer-1.scope/app-gnome-org.example.Inner-2.scope\n", "org.example.Inner"},
      // cgroup v1: one line per hierarchy; not every line shows the unit.
      {"12:pids:/user.slice/user-1000.slice/user@1000.service\n"
       "11:cpu,cpuacct:/user.slice\n"
       "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-org.kde.konsole-1a2b3c.scope\n",
       "org.kde.konsole"},
      {user + R"(app-org.gnome.Evolution\x2dalarm\x2dnotify@autostart.service)"
              "\n",
       "org.gnome.Evolution-alarm-notify"},
      // No dot: no application id, only a launcher or a plain name.
      {user + R"(app-gnome-firefox\x2desr-1234.scope)"
              "\n",
       std::nullopt},
      {user + "app-konsole-1a2b3c.scope\n", std::nullopt},
      {user + "app-gnome-1234.scope\n", std::nullopt},
      // A scope always ends in its random part.
      {user + "app-org.example.Lonely.scope\n", std::nullopt},
      {user + "app-gnome-org.example.Lonely.scope\n", std::nullopt},
      // An id holding an unescaped '-' is not guessed at.
      {user + "app-org.example.My-App-5678.scope\n", std::nullopt},
      {user + "app-flatpak-org.example.My-App-5678.scope\n", std::nullopt},
      {user + "app-org.example.My-App.service\n", std::nullopt},
      {user + "app-org.example.Launcher-org.example.App-1.scope\n", std::nullopt},
      {user + "app-gnome-extra-org.example.App-1.scope\n", std::nullopt},
      // Not app units.
      {user + "snap.firefox.firefox-0f1e2d3c-aaaa-bbbb-cccc-0123456789ab.scope\n", std::nullopt},
      {user + "pipewire.service\n", std::nullopt},
      {user + "app-org.example.Group.slice\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/app.slice\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", std::nullopt},
      {"0::/init.scope\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"", std::nullopt},
      {"app-org.example.NoPath-1.scope\n", std::nullopt},
      // Escapes that systemd would not write, or that yield unusable text.
      {user + R"(app-org.example.Bad\x2g-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.Cut\x2-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.Odd\y41-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.Bell\x07-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.Next\xc2\x85Line-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.\xff-1.scope)"
              "\n",
       std::nullopt},
      {user + "app--org.example.Empty-1.scope\n", std::nullopt},
  };
  // Both sides are optionals, so an empty string returned where nothing is expected fails the row.
  for (const auto& c : cases) EXPECT_EQ(appIdFromCgroup(c.cgroup), c.appId) << c.cgroup;
}

}  // namespace
}  // namespace micwatch::platform_linux
