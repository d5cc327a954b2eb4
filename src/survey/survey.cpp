#include "survey/survey.h"

#include "platform/platform.h"

namespace micwatch {

InputUserSet currentInputUsers() { return platform::inputUsers(); }

}  // namespace micwatch
