#pragma once

// A test peer ends with the process that started it: a test that is killed, or that ends without
// stopping its peers, must leave no program behind to hold its ports, its folders or the output
// pipes of whoever ran it.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace kavro::peers {

// The pid of the process that started the peer, as the tests' spawn helpers pass it.
inline constexpr const char* kStarterVariable = "KAVRO_PEER_STARTER";

// Called first thing in a peer's main, whoever started it: from then on the kernel kills the
// peer when its parent ends. A starter that passed its pid may already have died before the
// signal was armed, and then the signal never comes: the peer sees a parent other than its
// starter and ends at once. Started by hand, without the variable, the peer only arms the signal.
// The variable is taken out of the environment so that the peer's own children do not see it.
inline void die_with_parent() {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    std::perror("prctl(PR_SET_PDEATHSIG)");
  const char* starter = std::getenv(kStarterVariable);
  if (starter == nullptr)
    return;
  const std::string expected = starter;
  ::unsetenv(kStarterVariable);
  if (std::to_string(::getppid()) == expected)
    return;
  std::fprintf(stderr, "the process that started this peer (%s) is gone\n", expected.c_str());
  // As the death signal would have ended it.
  ::kill(::getpid(), SIGKILL);
  ::_exit(128 + SIGKILL);
}

} // namespace kavro::peers
