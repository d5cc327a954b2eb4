#pragma once

// The surveys a root run asks on every session's thread, and what each
// answers: the capturing processes of one view of the sound stack, each
// named and given its application id there, on the thread that knows them.

#include "platform/linux/linux_platform.h"
#include "platform/linux/sessions/every_session.h"
#include "platform/linux/sessions/session_places.h"

namespace micwatch::platform_linux {

// One user's session: its PipeWire daemon's graph where one accepts on its
// socket and is the sound server, else its server over the PulseAudio
// protocol, reached and read as the user's own run would, with the user's
// cookie. The server vouches only for the processes of the user it runs as.
SessionSurvey userSessionSurvey(const SessionPlace& place);

// Whether root's environment names a server of its own, other than a
// user's session under /run/user.
bool environmentNamesAServer();

// The server root's environment names, found and trusted as a user's run
// trusts its own.
SessionSurvey ownServerSurvey();

// The system-wide PulseAudio server, which serves every user: trusted as
// a user's run trusts its own.
SessionSurvey systemServerSurvey();

}  // namespace micwatch::platform_linux
