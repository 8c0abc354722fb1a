// Private namespaces for hunt's runs: a network of their own, so that every
// run gets the fixed ports afresh, and processes of their own, so that
// nothing a run starts outlives it.
#ifndef ADVERSARY_NETNS_H
#define ADVERSARY_NETNS_H

// Moves the calling process into new network and PID namespaces, inside a
// new user namespace (with its user and group mapped to root there) when it
// lacks the privilege, and brings the new loopback interface up. The caller
// stays in its PID namespace; its next child is the first process of the new
// one, and when that child ends the kernel kills every process left in it.
// Returns false with errno set when the host does not allow it; the caller
// may then be half moved, so call this only in a child made for it.
bool netns_enter_run(void);

#endif
