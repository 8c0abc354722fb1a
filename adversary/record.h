// A pcap savefile (written with libpcap) of the datagrams the adversary
// receives and sends: each as an IPv4 packet with its UDP header and real
// ports, so that tcpdump -r and Wireshark decode it.
#ifndef ADVERSARY_RECORD_H
#define ADVERSARY_RECORD_H

#include <netinet/in.h>

#include <cstddef>

struct Record;

// Opens `path` for writing; null, with the reason in `error` (and errno),
// when that fails.
Record* record_open(const char* path, char* error, size_t error_size);

// Adds one datagram from `from` to `to` with the current time: `len` bytes
// of `payload` captured, of a datagram that was `original_len` bytes long
// (more when it was cut on receipt). Returns false when the write fails.
[[nodiscard]] bool record_add(Record* rec, const sockaddr_in* from, const sockaddr_in* to,
                              const void* payload, size_t len, size_t original_len);

// Writes out what is buffered and closes the file; false when a write
// failed, now or before. A null record does nothing and succeeds.
[[nodiscard]] bool record_close(Record* rec);

#endif
