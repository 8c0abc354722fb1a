// A pcap savefile (written with libpcap) of the datagrams the adversary
// receives and sends: each as an IPv4 packet with its UDP header and real
// ports, so that tcpdump -r and Wireshark decode it.
#ifndef ADVERSARY_RECORD_H
#define ADVERSARY_RECORD_H

#include <netinet/in.h>

#include <cstddef>

struct Record;

// Opens `path` for writing; null, with the reason in `error`, when that fails.
Record* record_open(const char* path, char* error, size_t error_size);

// Adds one datagram from `from` to `to` with the current time. Returns false
// when the write fails.
bool record_add(Record* rec, const sockaddr_in* from, const sockaddr_in* to, const void* payload,
                size_t len);

// Writes out what is buffered and closes the file. A null record does nothing.
void record_free(Record* rec);

#endif
