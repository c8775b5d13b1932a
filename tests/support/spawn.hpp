#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// How spawn starts a child.
struct SpawnOptions {
  // "NAME=value" entries; nullopt keeps this process's environment. A program named without a
  // slash is looked up on the PATH of the environment the child gets.
  std::optional<std::vector<std::string>> env;
  // The child's working directory when not empty; the child exits with 126 when it cannot go there.
  std::string dir;
  // Descriptors that become the child's standard input, output and error; -1 keeps what it
  // would have otherwise (this process's stream, or the terminal).
  int in = -1;
  int out = -1;
  int err = -1;
  // A process group of its own, so that the whole group can be killed at once.
  bool own_group = false;
  // A new pseudo-terminal `terminal_columns` wide and 24 rows high becomes the child's
  // controlling terminal and its standard streams (before `in`, `out` and `err` apply).
  bool terminal = false;
  unsigned short terminal_columns = 80;
  // Runs in the child last before the exec (async-signal-safe calls only), e.g. to give back a
  // signal's default action that this process ignores and the child would inherit.
  std::function<void()> before_exec;
};

struct Spawned {
  pid_t pid = -1;     // -1 when the child could not be made (errno says why)
  int terminal = -1;  // the pseudo-terminal's side for this process (close-on-exec), when asked for
};

// Starts `program` with `args` (its argv[0] is `program`); a child whose exec fails exits with 127.
// Everything the child needs is prepared before the fork.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options = {});

// Waits (through interruptions) until `pid` has ended and gives its wait status.
int reap(pid_t pid);

// A wait status as a run's status: the exit status, or 128 + the signal that ended it; -1 else.
int status_code(int wait_status);

// The id of a process that has ended and been reaped.
pid_t ended_pid();

}  // namespace velmora::test
