// A private network namespace for tests that bind the router's fixed ports.
#ifndef TESTS_SUPPORT_NETNS_H
#define TESTS_SUPPORT_NETNS_H

// Moves the calling process, while it is still single-threaded, into a new
// network namespace of its own (inside a new user namespace when it is not
// root) and brings its loopback interface up. Returns false, with a notice on
// standard error, when the machine does not allow it; the process then stays
// in the host's namespace.
bool netns_enter_private(void);

#endif
