#include <gtest/gtest.h>

#include <cerrno>

#include "platform/linux/pipewire/pipewire_client.h"

namespace micwatch::platform_linux {
namespace {

// Objects come and go while the mirror binds them: a bind can name an
// object removed in between, and the daemon then also refuses the proxy's
// destroy, on the core. Taking that for a lost daemon dropped the whole
// mirror in the middle of a flood of stream changes.
TEST(PipeWireCoreError, OnlyALostConnectionEndsTheMirror) {
  constexpr std::uint32_t kCore = 0;
  constexpr std::uint32_t kProxy = 82;
  struct Case {
    const char* what;
    std::uint32_t id;
    int res;
    bool ends;
  };
  const Case cases[] = {
      {"the daemon hung up", kCore, -EPIPE, true},
      {"the daemon refused us", kCore, -EACCES, true},
      {"unknown resource: a destroy after a failed bind", kCore, -ENOENT, false},
      {"no global: a bind of an object already gone", kProxy, -ENOENT, false},
      {"an error about one object", kProxy, -EPIPE, false},
  };
  for (const Case& c : cases) EXPECT_EQ(coreErrorEndsConnection(c.id, c.res), c.ends) << c.what;
}

}  // namespace
}  // namespace micwatch::platform_linux
