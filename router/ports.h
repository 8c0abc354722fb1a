// The fixed UDP ports of the ATM-bank setup, in host byte order. Each source
// that includes this gets its own file-local copy.
#ifndef ROUTER_PORTS_H
#define ROUTER_PORTS_H

#include <cstdint>

constexpr uint16_t ROUTER_PORT = 32000;  // the router receives here; both peers send here
constexpr uint16_t BANK_PORT = 32001;    // the bank's own port
constexpr uint16_t ATM_PORT = 32002;     // the ATM's own port

#endif
