#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace velmora::test {

// What the tests of the credentials lock need to know of a holder and of other processes.

// This boot's id, as /proc/sys/kernel/random/boot_id gives it without its line feed; empty on a
// machine that names none.
std::string boot_id();

// When the process `pid` started: field 22 of /proc/{pid}/stat, in clock ticks since boot.
std::string start_time(pid_t pid);

// What a holder in this process writes into the lock file: "{pid} {boot id} {start time}\n",
// or "{pid}\n" on a machine that names no boot id.
std::string holder_line();

// Gives the file `path` a modification time `offset` seconds from now, as if the lock file were
// written then.
void set_mtime(const std::string& path, long offset);

// Whether the process `pid` is a zombie: ended, not reaped.
bool is_zombie(pid_t pid);

// A child that waits until it is killed: a live process of this user that holds no lock. The
// caller kills and reaps it.
pid_t idle_child();

// A child that has become another user (uid 65534) in root's group (gid 0), has run `body`, and
// then waits until it is killed; returned once it is ready, or -1 (and reaped) if it did not
// get so far (it could not change user, or `body` ended it). The caller kills and reaps it.
// Changing user takes root.
pid_t as_other_user(const std::function<void()>& body = {});

}  // namespace velmora::test
