/*
 * Runs isOnceMode over a table of argument lists, checking that neither position nor repetition
 * matters while case, padding or a suffix makes an element no match.
 */
#include "app/run_mode.h"

#include <gtest/gtest.h>

#include <vector>

namespace micwatch {
namespace {

TEST(RunMode, OnlyAnExactElementAnywhereSelectsOnceMode) {
  struct Case {
    std::vector<const char*> args;
    bool once;
  };
  const Case cases[] = {
      {{"micwatch"}, false},
      {{"micwatch", "--once"}, true},
      {{"micwatch", "-v", "x", "--once"}, true},
      {{"micwatch", "--once", "--once"}, true},
      {{"--once"}, true},  // the program name counts too
      {{"micwatch", "--ONCE"}, false},
      {{"micwatch", "-once"}, false},
      {{"micwatch", "--once=1"}, false},
      {{"micwatch", " --once"}, false},
      {{"micwatch", "--once "}, false},
      {{"micwatch", "--onc"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // Brackets mark where each argument begins and ends, so a failure on "--once " shows the
    // trailing blank.
    std::string shown;
    for (const char* a : c.args) shown += std::string("[") + a + "]";
    EXPECT_EQ(isOnceMode(c.args), c.once) << shown;
  }
}

}  // namespace
}  // namespace micwatch
