// `adversary hunt`: runs a session of the user's ATM and bank (a command)
// against the adversary again and again, each run with a seed of its own,
// until one fails; then shrinks that run's fates, replayed as a fate script,
// to the fewest that still make the session fail (shrink.h), and says which
// they are, where their log and record are, and how to repeat them.
#ifndef ADVERSARY_HUNT_H
#define ADVERSARY_HUNT_H

// The whole subcommand: `argv[1]` is "hunt" and argv[argc] is null. Returns
// the exit status: 0 when every run passed, 1 when a failure was found, 2 on
// a usage error, 3 when runs could not be made, 128 + the signal when
// interrupted.
int hunt_main(int argc, char** argv);

#endif
