#pragma once

// What the Linux layer keeps between surveys of one sound stack, in one
// object made once at start: which view of the sound stack answered, the
// process objects made from it and when to make them again, a handle on
// each listed process, and what the kernel said of the servers'
// connections; and, from all that, the survey's answer in the model's own
// values. Everything it reads comes in through Sources, so the rules here
// can be driven by fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/input_user.h"
#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/claims/claim_cache.h"
#include "platform/linux/claims/verified_pids.h"
#include "platform/linux/objects/process_object.h"
#include "platform/linux/pipewire/graph_source.h"
#include "platform/linux/process/process_handles.h"
#include "platform/linux/pulse/pulse_state.h"

namespace micwatch::platform_linux {

// A server that accepts and never answers costs a survey no more than this.
inline constexpr std::chrono::milliseconds kServerTimeout{1000};

// Which view the objects were made from.
enum class View { kNone, kPulse, kGraph };

// Where a survey's answers come from.
struct Sources {
  // The ALSA capture devices open now.
  std::function<std::vector<AlsaCapture>()> captureDevices;
  // The PipeWire graph, when a daemon answers in time.
  std::function<std::optional<GraphView>(std::chrono::milliseconds timeout)> graph;
  // The mirror of a server reached over the PulseAudio protocol; null when
  // none answers in time.
  std::function<const PulseState*(std::chrono::milliseconds timeout)> pulse;
  KernelFacts kernel;
  ProcessFiles processFiles;
  // The pids of the tool's own processes now: this one, and its workers (a
  // root run) or its parent (a worker). They capture nothing: never listed,
  // never backing a claim. Unset: none.
  std::function<OwnPids()> ownPids{};
};

class LinuxPlatform {
 public:
  explicit LinuxPlatform(Sources sources);

  // One fresh answer from the sound stack, which the objects then hold
  // until the next call. False when neither a server nor the kernel
  // answered.
  bool refresh();

  const std::vector<ProcessObject>& objects() const { return objects_; }

  // The capturing processes among the objects as the last refresh made
  // them, each named and given its application id, names and ids as valid
  // UTF-8; in the objects' order, one per pid.
  std::vector<InputUser> inputUsers();

  // The handles of the listed processes, for tests to look at which are
  // open.
  ProcessHandles& handles() { return handles_; }

 private:
  // The application id of the process's systemd unit.
  std::optional<std::string> cgroupAppId(std::int32_t pid);

  // Everything the objects are made from: the view, its connection and the
  // version of its mirror, the capture devices, the version of what is kept
  // here between surveys, and the tool's own pids. Equal inputs, equal
  // objects.
  struct ObjectInputs {
    View view = View::kNone;
    std::uint64_t connection = 0;
    std::uint64_t version = 0;
    std::vector<AlsaCapture> alsa;
    // What is kept here, each part counting its own changes.
    std::uint64_t handles = 0;
    std::uint64_t verifiedPids = 0;
    std::uint64_t claimReads = 0;
    std::uint64_t serverLookups = 0;
    // The tool's own processes: a worker started anew is a new pid.
    OwnPids ownPids;

    bool operator==(const ObjectInputs&) const = default;
  };

  // The server reached over the PulseAudio protocol: its process, once
  // found, and whether it is PipeWire's.
  struct PulseServer {
    ServerProcess process;
    std::optional<bool> pipeWire;
    std::set<std::uint64_t> lookedForAt;  // the clients when it was last looked for
  };

  ObjectInputs inputsOf(View view, std::uint64_t connection, std::uint64_t version,
                        const std::vector<AlsaCapture>& alsa) const;
  bool viewChanged(std::uint64_t connection, std::uint64_t version) const;
  void noteClients(std::uint64_t connection, std::set<std::uint64_t> clients);
  void forgetConnection();
  template <typename Make>
  void takeObjects(View view, std::uint64_t connection, std::uint64_t version,
                   const std::vector<AlsaCapture>& alsa, Make make);

  bool servedByPipeWire(const PulseState& server);
  std::vector<ProcessObject> objectsFromPulse(const PulseState& server, const std::vector<AlsaCapture>& alsa);
  std::vector<ProcessObject> objectsFromGraph(const Graph& graph, const std::vector<AlsaCapture>& alsa);
  IsSoundServer soundServerTest(const std::vector<AlsaCapture>& alsa, std::map<std::int32_t, bool>& asked,
                                bool verifiedThroughHandles);
  std::string nameOf(std::int32_t pid);
  NameOf namesThroughHandles();
  Backing backClaims(ClaimCache& cache, ServerProcess& server, const std::set<std::uint64_t>& clients,
                     const std::vector<Claim>& claims);
  void keepHandles(const std::vector<ProcessObject>& objects, const std::map<std::int32_t, bool>& asked);

  Sources sources_;
  const PulseState noServer_;
  // The tool's own processes, asked once a survey.
  OwnPids ownPids_;
  // The objects of the survey in progress, taken at refresh and kept until
  // the next one, so every later query of the same survey sees the same.
  std::vector<ProcessObject> objects_;
  // A handle on each listed process (and each capture device's owner),
  // through which its name, its being alive and its unit's app id are read.
  ProcessHandles handles_;
  // The view's connection and clients the handles were last checked
  // against: a new client may bring a pid seen gone back to life.
  std::uint64_t connection_ = 0;
  std::set<std::uint64_t> clients_;
  VerifiedPidMemo verifiedPids_;
  PulseServer pulseServer_;
  ClaimCache pulseClaims_;
  // Relaying servers in the graph (pipewire-pulse), by pid.
  std::map<std::int32_t, ClaimCache> relayClaims_;
  // Kernel readings made by the claim caches, dropped ones included.
  std::uint64_t claimReads_ = 0;
  // Advances whenever the server's process is looked for.
  std::uint64_t serverLookups_ = 0;
  // What the objects stand for, once making them again from the same
  // changed nothing kept: a survey that finds the same inputs keeps them.
  std::optional<ObjectInputs> objectsStandFor_;
};

}  // namespace micwatch::platform_linux
