#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/os/signal_watch.hpp"

namespace velmora {

// A browser process that was started.
struct Launcher {
  int pid = -1;
  std::string program;
};

// Why a launcher did not take the link, as data: the caller words it for the person.
struct LaunchFailure {
  enum class Kind {
    not_found,       // no such program
    not_executable,  // the program may not be run
    not_started,     // the spawn failed otherwise; `number` is its errno
    exited,          // it gave up at once; `number` is its exit status
    signalled,       // it was ended at once; `number` is the signal
  };
  Kind kind = Kind::not_started;
  int number = 0;
  std::string program;  // as it was started: outside text, not yet fit for a terminal
};

// Starts $BROWSER (else xdg-open) on `link`, in its own session with null streams, no other
// descriptor and without a held-back SIGINT, not waited for.
[[nodiscard]] std::expected<Launcher, LaunchFailure> start_browser(std::string_view link);

// Watches a launcher for its first second: xdg-open and its kind give up at once when there is
// no browser to hand the link to, while a launcher still running after that (or a Ctrl-C that
// `interrupt` sees meanwhile) counts as a browser on its way. Fails with `exited` or `signalled`.
[[nodiscard]] std::expected<void, LaunchFailure> watch_launcher(const Launcher& launcher,
                                                                const InterruptWatch& interrupt);

// Starts the browser on `link`, detached, with null streams; whether it started.
bool open_browser(std::string_view link);

}  // namespace velmora
