#pragma once

namespace micwatch {

// Reads and discards fd in fixed-size chunks until end of input or a read
// error; memory stays bounded however long a line is.
void discardUntilEndOfInput(int fd);

// Starts a detached thread that ends the process with status 0 once
// standard input ends.
void startStdinWatcher();

}  // namespace micwatch
