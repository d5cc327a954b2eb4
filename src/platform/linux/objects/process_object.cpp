/*
 * Clears the capturing flag of exited processes, and picks an application id by falling through
 * its sources.
 */
#include "platform/linux/objects/process_object.h"

namespace micwatch::platform_linux {

void stopGoneProcesses(std::vector<ProcessObject>& objects, const std::function<bool(std::int32_t)>& exists) {
  for (ProcessObject& object : objects) {
    // Short-circuiting means exists is asked only about capturing objects with a pid; without one,
    // the flag stays.
    if (object.runningInput && object.pid && !exists(*object.pid)) object.runningInput = false;
  }
}

std::string bundleIdOf(const ProcessObject& object, const CgroupAppId& cgroupAppId) {
  if (!object.portalAppId.empty()) return object.portalAppId;
  if (object.pid) {
    if (auto fromUnit = cgroupAppId(*object.pid)) return *fromUnit;
  }
  return object.declaredAppId;
}

}  // namespace micwatch::platform_linux
