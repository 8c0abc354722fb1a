// hunt's JUnit XML report, as CI systems read it: one test suite, one test
// case per run that counted (up to the failing one), the failing run's case
// with its shrunk fates and the command's output. Written with libxml2's
// xmlwriter, which escapes and encodes.
#ifndef ADVERSARY_HUNT_JUNIT_H
#define ADVERSARY_HUNT_JUNIT_H

#include <cstddef>
#include <cstdint>
#include <ctime>

struct JunitCase {
    unsigned run;
    uint64_t seed;  // when the report's runs have seeds
    bool failed;
    bool timed_out;
    int64_t took_us;
};

struct JunitReport {
    uint64_t seed;  // the hunt's
    bool seeded;
    const char* command;      // the command, as a shell reads it back
    const char* impairments;  // as given, or ""
    const JunitCase* cases;
    size_t count;
    const char* failure_message;   // a line: how the failing run ended
    const char* failure_text;      // what shrinking kept, and where the files are
    const char* command_out_path;  // the failing run's output, or null
    int64_t took_us;               // the whole hunt's
    time_t started;
};

// Writes the report to `path`, replacing it. Returns false with one line in
// `error` when it cannot; what was written is then removed.
bool junit_write(const char* path, const JunitReport* report, char* error, size_t error_size);

#endif
