// A run of the adversary: the router's place taken, each datagram given its
// fate until SIGINT or SIGTERM, then the summary, and the chart with --chart.
#ifndef ADVERSARY_RUN_H
#define ADVERSARY_RUN_H

// `argv` as the program got it (no subcommand). Returns the exit status: 0,
// 1 when a file could not be written or the port taken, 2 for bad arguments.
int run_main(int argc, char** argv);

#endif
