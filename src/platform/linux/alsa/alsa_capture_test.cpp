/*
 * Checks how ALSA capture state is read from proc-style text and directories, using fixture files
 * in place of the real /proc. The tests go from the inside out: first the parser on one status
 * text, then the listing over a tree of cards, reached by path or from an open parent directory,
 * and last the walk that also reports whether there is no card. An owner counts as running only on
 * an exact RUNNING state, and a text without a usable owner gives no capture.
 */
#include "platform/linux/alsa/alsa_capture.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

const fs::path kProcFixtures = fs::path(MICWATCH_FIXTURES) / "proc";

// A file that cannot be opened gives an empty string rather than an error, so callers have to
// check for that themselves.
std::string fixtureText(const fs::path& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

TEST(ParseAlsaStatus, ReadsOwnerAndRunningStateOfKernelStatusFiles) {
  struct Case {
    const char* file;
    std::optional<AlsaCapture> capture;
  };
  const Case cases[] = {
      {"running", AlsaCapture{4242, true}},
      {"prepared", AlsaCapture{5120, false}},
      {"paused", AlsaCapture{6001, false}},
      {"xrun", AlsaCapture{6002, false}},
      {"closed", std::nullopt},
      {"no_owner_pid", std::nullopt},  // kernels that do not show the owner
  };
  for (const auto& c : cases) {
    const auto text = fixtureText(kProcFixtures / "alsa_status" / c.file);
    // An empty text also parses to nullopt, so without this check a missing "closed" or
    // "no_owner_pid" fixture would pass unnoticed.
    ASSERT_FALSE(text.empty()) << c.file;
    EXPECT_EQ(parseAlsaStatus(text), c.capture) << c.file;
  }
}

TEST(ParseAlsaStatus, AcceptsOnlyAPositive32BitOwnerAndExactRunning) {
  struct Case {
    std::string text;
    std::optional<AlsaCapture> capture;
  };
  // The owner decides whether there is a capture, the state only whether it runs: an owner without
  // a state line gives {77, false}, a state without an owner gives nullopt. Line order and blanks
  // around the colon do not matter. 2147483647 is the largest signed 32-bit value; one more must
  // be refused, not wrapped to a negative pid.
  const Case cases[] = {
      {"state:\tRUNNING\nowner_pid\t:\t77\n", AlsaCapture{77, true}},
      {"owner_pid:77\nstate:RUNNING", AlsaCapture{77, true}},
      {"state: DRAINING\nowner_pid   : 77\n", AlsaCapture{77, false}},
      {"state: RUNNING_NOT\nowner_pid   : 77\n", AlsaCapture{77, false}},
      {"owner_pid   : 77\n", AlsaCapture{77, false}},
      {"state: RUNNING\nowner_pid   : 2147483647\n", AlsaCapture{2147483647, true}},
      {"state: RUNNING\nowner_pid   : 2147483648\n", std::nullopt},
      {"state: RUNNING\nowner_pid   : 0\n", std::nullopt},
      {"state: RUNNING\nowner_pid   : -1\n", std::nullopt},
      {"state: RUNNING\nowner_pid   : +5\n", std::nullopt},
      {"state: RUNNING\nowner_pid   : 12abc\n", std::nullopt},
      {"state: RUNNING\nowner_pid   :\n", std::nullopt},
      {"state: RUNNING\nnot_owner_pid : 77\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAlsaStatus(c.text), c.capture) << c.text;
}

TEST(AlsaCaptures, ListsOpenCaptureSubstreamsOnce) {
  // card0 has a running and a closed capture substream and a playback
  // device; card1 a prepared one and one without owner. PCH links to card0
  // as the kernel's card id links do, card7 is a link named like a card.
  for (const auto* link : {"PCH", "card7"}) {
    // Had the links been lost when the fixtures were copied, the list below could still match
    // without showing that links are skipped.
    ASSERT_TRUE(fs::is_symlink(kProcFixtures / "asound" / link)) << link;
  }
  // The comparison is ordered, and 4242 stands once although both card0 and PCH lead to it.
  const std::vector<AlsaCapture> expected = {{4242, true}, {5120, false}};
  EXPECT_EQ(alsaCaptures((kProcFixtures / "asound").native()), expected);
}

TEST(AlsaCaptures, ReadFromAnOpenParentDirectory) {
  // O_PATH gives a descriptor that cannot be read itself but serves as the base for looking up
  // names below it.
  const UniqueFd parent(open(kProcFixtures.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  const std::vector<AlsaCapture> expected = {{4242, true}, {5120, false}};
  EXPECT_EQ(alsaCaptures(parent.get(), "asound"), expected);
  EXPECT_TRUE(alsaCaptures(parent.get(), "no-such-asound").empty());
}

TEST(AlsaCaptures, EmptyWithoutSoundCards) {
  EXPECT_TRUE(alsaCaptures((kProcFixtures / "no-such-asound").native()).empty());
}

// Only a whole walk may vouch that there is no card: one that could not
// look says nothing either way.
TEST(WalkCards, ProvesNoCardOnlyWhenItCouldLook) {
  const UniqueFd parent(open(kProcFixtures.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  // noCard is true for a missing directory and for one without card entries. It stays false when a
  // card is found, and also when the lookup fails otherwise: "running" is a plain file, and -1 is
  // no descriptor to resolve a relative name from.
  const struct {
    const char* what;
    int parent;
    const char* name;
    bool noCard;
  } cases[] = {
      {"cards", parent.get(), "asound", false},
      {"no card list (no ALSA)", parent.get(), "no-such-asound", true},
      {"a card list of no cards", parent.get(), "alsa_status", true},
      {"not a directory", parent.get(), "alsa_status/running", false},
      {"no parent to look in", -1, "asound", false},
  };
  for (const auto& c : cases) EXPECT_EQ(walkCards(c.parent, c.name).noCard, c.noCard) << c.what;
}

}  // namespace
}  // namespace micwatch::platform_linux
