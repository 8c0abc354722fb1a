// Private namespaces: a network of one's own, so that the fixed ports are
// free and nothing on the host is touched (hunt's runs, and the tests that
// bind the ports), and for hunt processes of their own, so that nothing a
// run starts outlives it.
#ifndef ADVERSARY_NETNS_H
#define ADVERSARY_NETNS_H

// Moves the calling process into a new network namespace, and with
// `own_pids` a new PID namespace too, inside a new user namespace (with its
// user and group mapped to root there) when it lacks the privilege. Returns
// false with errno set when the host does not allow it; the caller may then
// be half moved. A new PID namespace takes the caller's next child as its
// first process, and when that child ends the kernel kills every process
// left in it.
bool netns_unshare(bool own_pids);

// Brings the loopback interface of the caller's network namespace up;
// false with errno set when it cannot.
bool netns_loopback_up(void);

// Both, for one of hunt's runs: new network and PID namespaces with
// loopback up. Call it only in a child made for it.
bool netns_enter_run(void);

#endif
