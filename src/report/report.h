#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "model/input_user.h"

namespace micwatch {

// The report line for a snapshot: compact JSON, members sorted by pid, one
// line feed at the end; nothing when it cannot be serialized.
std::optional<std::string> reportLine(const InputUserSet& users);

// Writes the report line to out and flushes; a line that cannot be made
// writes nothing at all. Write errors are not examined.
void writeReport(const InputUserSet& users, std::FILE* out);

// writeReport on standard output.
void emit(const InputUserSet& users);

}  // namespace micwatch
