#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

// Starting a helper program (the desktop's opener, the clipboard tools).
// The program gets its argument list as given, with no shell, so no
// character of an argument is ever read as a command; it is found on PATH
// unless it names a path. Whatever the calling thread blocked or this
// process ignores, the program starts with no signal blocked and every
// signal at its default disposition, so a helper left running can always be
// stopped; and it gets none of our descriptors but the three standard
// streams the caller picks.
//
//   spawn::Streams streams;        // all three on /dev/null
//   streams.in = pipe_read_end;    // or a descriptor of ours
//   auto pid = spawn::start({"xclip", "-selection", "clipboard", "-in"}, streams);
//   if (!pid) show(std::strerror(pid.error()));
//   ... ::waitpid(*pid, &status, 0);
//
// The caller waits for the program's end; nothing here reaps it.
namespace nolvi::platform::spawn {

// What the program gets as its standard input, output and error: a
// descriptor of ours, or /dev/null where it is -1.
struct Streams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `argv` (its first entry names the program) with `streams`. The
// started program's process id, or the errno value of the failure (ENOENT
// for a program that is not found; EINVAL for an empty list).
std::expected<pid_t, int> start(const std::vector<std::string>& argv, const Streams& streams);

}  // namespace nolvi::platform::spawn
