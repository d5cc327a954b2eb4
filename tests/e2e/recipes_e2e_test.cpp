// The recipes of docs/recipes.md, run as the page gives them and as the
// programs they are written for start them: with standard input from
// /dev/null, against a private sound server, while recorders start and stop.
// The page's blocks are the recipes: each block marked
// <!-- recipe: ~/PATH --> is written to PATH in the server's home, so that
// what is tested is what a reader copies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/report_lines.h"
#include "support/sound_server_fixture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The page's recipe blocks, by the path each names: the fenced block that
// follows each marker line.
std::map<std::string, std::string> recipeBlocks(const std::string& pagePath) {
  std::ifstream page(pagePath);
  const std::string marker = "<!-- recipe: ";
  std::map<std::string, std::string> blocks;
  std::string line;
  while (std::getline(page, line)) {
    if (!line.starts_with(marker) || !line.ends_with(" -->")) continue;
    const std::string path = line.substr(marker.size(), line.size() - marker.size() - 4);
    std::string fence;
    if (!std::getline(page, fence) || !fence.starts_with("```")) {
      ADD_FAILURE() << "the recipe " << path << " is not followed by a code block";
      continue;
    }
    std::string text;
    while (std::getline(page, line) && line != "```") text += line + "\n";
    blocks[path] = text;
  }
  return blocks;
}

// The value of the first `key = value` (or `key=value`) line, without the
// double quotes TOML puts around a string.
std::optional<std::string> settingIn(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key)) continue;
    std::string rest = line.substr(key.size());
    rest.erase(0, rest.find_first_not_of(' '));
    if (!rest.starts_with('=')) continue;
    rest.erase(0, rest.find_first_not_of(' ', 1));
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
    return rest;
  }
  return std::nullopt;
}

// A unit's ExecStart as systemd splits it: words apart at spaces, quotes
// joining, %h the home and %% a percent sign. systemd would expand $ itself,
// which is not done here.
std::vector<std::string> execStartWords(const std::string& unit, const std::string& home) {
  const auto command = settingIn(unit, "ExecStart");
  if (!command) return {};
  EXPECT_EQ(command->find('$'), std::string::npos) << "systemd expands $ in ExecStart: " << *command;
  std::vector<std::string> words;
  std::optional<std::string> word;
  char quote = 0;
  for (std::size_t i = 0; i < command->size(); ++i) {
    const char c = (*command)[i];
    if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      word = word.value_or("");
    } else if (quote == 0 && c == ' ') {
      if (word) words.push_back(*word);
      word.reset();
    } else if (c == '%' && i + 1 < command->size()) {
      const char specifier = (*command)[++i];
      word = word.value_or("") + (specifier == 'h' ? home : std::string(1, specifier));
    } else {
      word = word.value_or("") + c;
    }
  }
  if (word) words.push_back(*word);
  return words;
}

std::string onPath(const std::string& program) {
  std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string path = (fs::path(dir) / program).native();
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// What /proc says of a process: its name, state and process group.
struct ProcStat {
  std::string comm;
  char state = 0;
  pid_t group = 0;
};

std::optional<ProcStat> procStat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  pid_t parent = 0;
  rest >> stat.state >> parent >> stat.group;
  return stat;
}

// Every live process of a process group.
std::vector<pid_t> groupMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto stat = procStat(pid);
    if (stat && stat->group == group && stat->state != 'Z') members.push_back(pid);
  }
  return members;
}

// Whether the process ends within the time; reaped when it is this
// process's child (orphans come here: the test is their subreaper).
bool endsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  for (const auto until = Clock::now() + timeout;; std::this_thread::sleep_for(20ms)) {
    waitpid(pid, nullptr, WNOHANG);
    const auto stat = procStat(pid);
    if (!stat || stat->state == 'Z') return true;
    if (Clock::now() > until) return false;
  }
}

// What the recipe's lines are, and so how they are checked.
enum class Prints { WaybarObjects, TextLines, OnAirCommands, ReportLines };

struct Recipe {
  std::string what;
  std::vector<std::string> argv;  // as its program starts it
  Prints prints;
  // Whether ending the process started ends everything it started. The
  // user unit leaves its sleep to systemd, which stops what is left in a
  // unit; its process must be micwatch itself.
  bool endsItsHelpers = true;
};

// The processes capturing, by pid, with the name a recipe shows for each.
using Capturing = std::map<pid_t, std::string>;

bool printsAt(Prints prints, const std::optional<Capturing>& before, const Capturing& now) {
  return prints != Prints::OnAirCommands || !before || before->empty() != now.empty();
}

void expectWaybarObject(const std::string& line, const Capturing& now) {
  const Json object = Json::parse(line, nullptr, false);
  ASSERT_TRUE(object.is_object() && object.size() == 3) << line;
  for (const char* member : {"text", "tooltip", "class"}) {
    ASSERT_TRUE(object.contains(member) && object[member].is_string()) << member << " in " << line;
  }
  if (now.empty()) {
    EXPECT_EQ(object["text"], "off");
    EXPECT_EQ(object["class"], "idle");
    return;
  }
  std::string tooltip;
  for (const auto& [pid, name] : now)
    tooltip += (tooltip.empty() ? "" : "\n") + name + " (" + std::to_string(pid) + ")";
  EXPECT_EQ(object["text"], "on air");
  EXPECT_EQ(object["class"], "recording");
  EXPECT_EQ(object["tooltip"], tooltip);
}

void expectLine(Prints prints, const std::string& line, const Capturing& now) {
  switch (prints) {
    case Prints::WaybarObjects:
      expectWaybarObject(line, now);
      break;
    case Prints::TextLines: {
      std::set<std::string> names;
      for (const auto& [pid, name] : now) names.insert(name);
      std::string text = now.empty() ? "off" : "on air: ";
      for (const auto& name : names) text += (text.ends_with(": ") ? "" : ", ") + name;
      EXPECT_EQ(line, text);
      break;
    }
    case Prints::OnAirCommands:
      EXPECT_EQ(line, now.empty() ? "off" : "on");
      break;
    case Prints::ReportLines: {
      EXPECT_TRUE(support::isReport(line)) << line;
      std::set<std::int64_t> pids;
      for (const auto& [pid, name] : now) pids.insert(pid);
      EXPECT_EQ(support::pidsIn(support::parseReport(line)), pids) << line;
      break;
    }
  }
}

template <typename Server>
class Recipes : public Server {
 protected:
  void SetUp() override {
    Server::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    ASSERT_FALSE(onPath("jq").empty()) << "jq is not installed (scripts/install-deps --tests installs it)";
    // What a recipe's first process leaves when it ends (its tail and jq,
    // for a moment) is reparented here and reaped, rather than by pid 1,
    // which in a container may never reap.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto& [path, text] : recipeBlocks(RECIPES_PAGE)) {
      ASSERT_TRUE(path.starts_with("~/")) << path;
      const fs::path file = homePath(path);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << text;
      blocks_[path] = text;
      if (file.parent_path().filename() == "bin") chmod(file.c_str(), 0755);
    }
  }

  void TearDown() override {
    for (auto& run : runs_) {
      const auto members = groupMembers(run.child.pid);
      kill(-run.child.pid, SIGKILL);
      for (const pid_t pid : members) endsWithin(pid, 5s);
      support::wait(run.child, 5s);
    }
    Server::TearDown();
  }

  fs::path homePath(const std::string& path) const { return fs::path(this->dir_) / path.substr(2); }

  const std::string& block(const std::string& path) {
    static const std::string none;
    const auto found = blocks_.find(path);
    EXPECT_NE(found, blocks_.end()) << "no recipe " << path << " in " << RECIPES_PAGE;
    return found == blocks_.end() ? none : found->second;
  }

  // A bar's command, as it runs it.
  static std::vector<std::string> throughShell(const std::optional<std::string>& command) {
    return {"sh", "-c", command.value_or("")};
  }

  std::vector<Recipe> recipes() {
    const Json waybar = Json::parse(block("~/.config/waybar/config"), nullptr, false);
    const Json module = waybar.is_object() ? waybar.value("custom/micwatch", Json::object()) : Json::object();
    EXPECT_EQ(module.value("return-type", ""), "json");
    EXPECT_TRUE(
        waybar.is_object() && waybar.contains("modules-right") &&
        std::count(waybar["modules-right"].begin(), waybar["modules-right"].end(), "custom/micwatch") == 1)
        << "the module is in no module list";
    const std::string& i3blocks = block("~/.config/i3blocks/config");
    EXPECT_EQ(settingIn(i3blocks, "interval"), "persist");
    const std::string& polybar = block("~/.config/polybar/config.ini");
    EXPECT_EQ(settingIn(polybar, "type"), "custom/script");
    EXPECT_EQ(settingIn(polybar, "tail"), "true");
    const std::string& i3status = block("~/.config/i3status-rust/config.toml");
    EXPECT_EQ(settingIn(i3status, "block"), "custom");
    EXPECT_EQ(settingIn(i3status, "persistent"), "true");
    // The on-air commands print what they are; the first reads its standard
    // input to the end, as many commands do.
    const std::string onAir = homePath("~/.local/bin/micwatch-on-air");
    EXPECT_FALSE(block("~/.local/bin/micwatch-on-air").empty());
    return {
        {"Waybar", throughShell(module.value("exec", "")), Prints::WaybarObjects},
        {"i3blocks", throughShell(settingIn(i3blocks, "command")), Prints::TextLines},
        {"polybar", throughShell(settingIn(polybar, "exec")), Prints::TextLines},
        {"i3status-rust", throughShell(settingIn(i3status, "command")), Prints::TextLines},
        {"on-air", {onAir, "cat; echo on", "echo off"}, Prints::OnAirCommands},
        {"user unit", execStartWords(block("~/.config/systemd/user/micwatch.service"), this->dir_),
         Prints::ReportLines, false},
    };
  }

  struct Run {
    const Recipe* recipe;
    support::Child child;
  };

  // Starts the recipe with standard input from /dev/null, in a process
  // group of its own so that the test can end all it left at the end.
  Run& start(const Recipe& recipe) {
    support::EnvChanges env = Server::ServerKind::env(this->dir_);
    env["PATH"] = fs::path(MICWATCH_BINARY).parent_path().native() + ":" + std::getenv("PATH");
    std::vector<std::string> argv = {"setsid"};
    argv.insert(argv.end(), recipe.argv.begin(), recipe.argv.end());
    runs_.push_back({&recipe, support::spawn("setsid", argv, env, support::Stdin::DevNull)});
    return runs_.back();
  }

  // Reads the line each run prints for the change from before to now.
  void expectChange(const std::optional<Capturing>& before, const Capturing& now) {
    for (auto& run : runs_) {
      if (!printsAt(run.recipe->prints, before, now)) continue;
      SCOPED_TRACE(run.recipe->what);
      const auto line = support::readLine(run.child, 15s);
      if (line)
        expectLine(run.recipe->prints, *line, now);
      else
        ADD_FAILURE() << "no line; standard error: " << run.child.errText;
    }
  }

  std::map<std::string, std::string> blocks_;
  std::vector<Run> runs_;
};

TYPED_TEST_SUITE(Recipes, support::SoundServerTests, support::SoundServerNames);

TYPED_TEST(Recipes, EachFollowsRecordersFromStandardInputAtEndOfFileAndEndsWithWhatItStarted) {
  const auto recipes = this->recipes();
  ASSERT_FALSE(this->HasFailure());
  // Two runs of each: one ended as its program ends it, one whose micwatch ends.
  this->runs_.reserve(2 * recipes.size());
  for (const auto& recipe : recipes) {
    this->start(recipe);
    this->start(recipe);
  }
  // A process chooses its own name: this one's holds a line feed and markup.
  const std::string oddName = "<a&b>\nrec";
  const fs::path odd = fs::path(this->dir_) / oddName;
  fs::create_symlink(onPath("parecord"), odd);
  const auto record = [&](const std::string& program) {
    return this->startClient({program, "--record", "--device=mic", "/dev/null"});
  };

  this->expectChange(std::nullopt, {});
  const pid_t plain = record("parecord");
  this->expectChange(Capturing{}, {{plain, "parecord"}});
  const pid_t named = record(odd.native());
  this->expectChange(Capturing{{plain, "parecord"}}, {{plain, "parecord"}, {named, "?a?b??rec"}});
  support::stopProcess(plain, SIGTERM, 5s);
  this->expectChange(Capturing{{plain, "parecord"}, {named, "?a?b??rec"}}, {{named, "?a?b??rec"}});
  support::stopProcess(named, SIGTERM, 5s);
  this->expectChange(Capturing{{named, "?a?b??rec"}}, {});

  // Seconds after its standard input was at its end, each still runs;
  // ending it, or its micwatch, ends all of it.
  struct Ending {
    typename TestFixture::Run* run;
    std::vector<pid_t> started;
    bool micwatchKilled;
  };
  std::vector<Ending> endings;
  for (std::size_t i = 0; i < this->runs_.size(); ++i) {
    auto& run = this->runs_[i];
    SCOPED_TRACE(run.recipe->what);
    ASSERT_EQ(waitpid(run.child.pid, nullptr, WNOHANG), 0) << "it ended by itself";
    EXPECT_EQ(run.child.errText, "");
    const auto started = groupMembers(run.child.pid);
    const auto micwatch = std::ranges::find_if(started, [](pid_t pid) {
      const auto stat = procStat(pid);
      return stat && stat->comm == "micwatch";
    });
    ASSERT_NE(micwatch, started.end()) << "no micwatch runs";
    if (!run.recipe->endsItsHelpers)
      EXPECT_EQ(*micwatch, run.child.pid) << "micwatch is not the main process";
    const bool killMicwatch = i % 2 == 1;
    kill(killMicwatch ? *micwatch : run.child.pid, killMicwatch ? SIGKILL : SIGTERM);
    endings.push_back({&run, started, killMicwatch});
  }
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.run->recipe->what + (ending.micwatchKilled ? ", its micwatch killed" : ", ended"));
    EXPECT_TRUE(endsWithin(ending.run->child.pid, 5s)) << "still running";
    if (!ending.run->recipe->endsItsHelpers) continue;
    for (const pid_t pid : ending.started) {
      const auto stat = procStat(pid);
      EXPECT_TRUE(endsWithin(pid, 5s)) << "left running: " << (stat ? stat->comm : "") << " " << pid;
    }
  }
}

}  // namespace
