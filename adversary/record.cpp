#include "adversary/record.h"

#include <netinet/ip.h>
#include <netinet/udp.h>
#include <pcap/pcap.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct Record {
    pcap_t* dead;  // a pcap handle with no capture behind it, for the link type
    pcap_dumper_t* file;
    unsigned char packet[sizeof(iphdr) + sizeof(udphdr) + 65535];
    uint16_t ip_id;
};

namespace {

uint16_t ip_checksum(const void* header, size_t len)
{
    const auto* p = static_cast<const unsigned char*>(header);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16 != 0)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

}  // namespace

Record* record_open(const char* path, char* error, size_t error_size)
{
    auto* rec = static_cast<Record*>(calloc(1, sizeof(Record)));
    if (rec == nullptr) {
        snprintf(error, error_size, "out of memory");
        return nullptr;
    }
    // Raw IPv4 packets, no link-layer header.
    rec->dead = pcap_open_dead(DLT_RAW, 65535);
    rec->file = rec->dead != nullptr ? pcap_dump_open(rec->dead, path) : nullptr;
    if (rec->file == nullptr) {
        const int why = errno;
        snprintf(error, error_size, "%s", rec->dead != nullptr ? pcap_geterr(rec->dead) : "pcap");
        (void)record_close(rec);
        errno = why;
        return nullptr;
    }
    return rec;
}

bool record_add(Record* rec, const sockaddr_in* from, const sockaddr_in* to, const void* payload,
                size_t len, size_t original_len)
{
    // The headers give the datagram's real length; the capture holds what
    // was kept of it.
    const size_t whole = original_len > len ? original_len : len;
    const size_t udp_len = sizeof(udphdr) + whole;
    const size_t total = sizeof(iphdr) + sizeof(udphdr) + len;
    if (sizeof(iphdr) + udp_len > 65535)
        return false;
    iphdr ip{};
    ip.version = 4;
    ip.ihl = sizeof ip / 4;
    ip.tot_len = htons(static_cast<uint16_t>(sizeof(iphdr) + udp_len));
    ip.id = htons(rec->ip_id++);
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.saddr = from->sin_addr.s_addr;
    // The wildcard stands for this host as a destination.
    ip.daddr =
        to->sin_addr.s_addr != htonl(INADDR_ANY) ? to->sin_addr.s_addr : htonl(INADDR_LOOPBACK);
    udphdr udp{};
    udp.source = from->sin_port;
    udp.dest = to->sin_port;
    udp.len = htons(static_cast<uint16_t>(udp_len));
    udp.check = 0;  // none, which IPv4 allows
    memcpy(rec->packet, &ip, sizeof ip);
    // The checksum over the header as it lies in the packet.
    const uint16_t check = ip_checksum(rec->packet, sizeof ip);
    memcpy(rec->packet + offsetof(iphdr, check), &check, sizeof check);
    memcpy(rec->packet + sizeof ip, &udp, sizeof udp);
    if (len > 0)
        memcpy(rec->packet + sizeof ip + sizeof udp, payload, len);
    pcap_pkthdr h{};
    gettimeofday(&h.ts, nullptr);
    h.caplen = static_cast<bpf_u_int32>(total);
    h.len = static_cast<bpf_u_int32>(sizeof(iphdr) + udp_len);
    pcap_dump(reinterpret_cast<u_char*>(rec->file), &h, rec->packet);
    return ferror(pcap_dump_file(rec->file)) == 0;
}

bool record_close(Record* rec)
{
    if (rec == nullptr)
        return true;
    bool ok = true;
    if (rec->file != nullptr) {
        // pcap_dump_close reports nothing: flush first, and look at the
        // stream's error flag, which stays set after an earlier failure.
        ok = pcap_dump_flush(rec->file) == 0 && ferror(pcap_dump_file(rec->file)) == 0;
        pcap_dump_close(rec->file);
    }
    if (rec->dead != nullptr)
        pcap_close(rec->dead);
    free(rec);
    return ok;
}
