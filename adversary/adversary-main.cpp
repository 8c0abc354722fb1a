// The adversary: a router that misbehaves on purpose, so that ATM and bank
// programs can be tested against a bad network and an attacker on the wire.
// Each subcommand stands in its own file: hunt (hunt.h), chart (chart.h),
// and without one a run (run.h).
#include <csignal>
#include <cstring>

#include "adversary/chart.h"
#include "adversary/hunt.h"
#include "adversary/run.h"

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "hunt") == 0)
        return hunt_main(argc, argv);
    // A closed standard output (adversary ... | head -1) is a write that
    // fails, reported with its reason as any other, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && strcmp(argv[1], "chart") == 0)
        return chart_main(argc, argv);
    return run_main(argc, argv);
}
