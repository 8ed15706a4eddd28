// SPDX-License-Identifier: GPL-2.0-or-later
// The classic BPF programs of the raw GRE sockets.  A raw IPv4 socket is
// given the IP header in front of the GRE header, so the program first takes
// the header length from the IHL nibble (BPF_MSH: 4 * (byte 0 & 0x0F)) and
// reads the GRE fields relative to it.  A load beyond the packet's end ends
// the program with 0: packets too short to carry a Call ID are dropped too.
#include "grefilter.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

bool refusal_logged = false;

constexpr uint32_t GRE_VERSION_ENHANCED = 1;
constexpr uint32_t GRE_PROTO_PPP = 0x880B;
constexpr uint32_t KEEP_WHOLE_PACKET = 0xFFFFFFFF;

// Offsets in the GRE header.
constexpr uint32_t off_version = 1;
constexpr uint32_t off_protocol = 2;
constexpr uint32_t off_call_id = 6;

constexpr sock_filter stmt(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter jump_eq(uint32_t k, uint8_t if_true, uint8_t if_false)
{
    return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

// Offset of the source address in the IP header.
constexpr uint32_t off_ip_source = 12;

// The program: Enhanced GRE with that Call ID from the client's address only.
bool attach(int fd, uint16_t own_call_id, uint32_t client)
{
    // Fields are loaded in network order; own_call_id and client are wire forms.
    const uint32_t call_id = ntohs(own_call_id);
    sock_filter code[] = {
        stmt(BPF_LD | BPF_W | BPF_ABS, off_ip_source),        // A = source address
        jump_eq(ntohl(client), 0, 9),                         //   else drop
        stmt(BPF_LDX | BPF_B | BPF_MSH, 0),                  // X = IP header length
        stmt(BPF_LD | BPF_H | BPF_IND, off_protocol),         // A = protocol type
        jump_eq(GRE_PROTO_PPP, 0, 6),                         //   else drop
        stmt(BPF_LD | BPF_B | BPF_IND, off_version),          // A = flags and version
        stmt(BPF_ALU | BPF_AND | BPF_K, 0x7F),                // without the A flag
        jump_eq(GRE_VERSION_ENHANCED, 0, 3),                     //   else drop
        stmt(BPF_LD | BPF_H | BPF_IND, off_call_id),          // A = Call ID
        jump_eq(call_id, 0, 1),                               //   else drop
        stmt(BPF_RET | BPF_K, KEEP_WHOLE_PACKET),
        stmt(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program = {uint16_t(sizeof code / sizeof code[0]), code};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0)
        return true;
    if (!refusal_logged) {
        refusal_logged = true;
        log_warn("GRE: kernel refused the socket filter (%s), other calls' packets are "
                 "discarded in user space",
                 std::strerror(errno));
    }
    return false;
}

} // namespace

bool gre_filter_attach(int fd, uint16_t own_call_id, uint32_t client)
{
    return attach(fd, own_call_id, client);
}

// The bucket's hash: the address (in host order, as the program loads it)
// times an odd constant, its high half folded onto its low one, times a
// second odd constant; the bucket is taken from the high half of that, so
// that every bit of the address counts (a remainder by a power of two would
// see only the low bits of a product, and a forger could vary the others).
constexpr uint32_t BUCKET_MULTIPLIER = 0x9E3779B1;
constexpr uint32_t BUCKET_MULTIPLIER_2 = 0x85EBCA6B;
// Mixed into the address first, drawn at random by the demultiplexer at its
// start: without it a forger could pick a source address of a chosen
// client's bucket and flood that bucket alone.
uint32_t bucket_key = 0;

void gre_filter_set_bucket_key(uint32_t key) { bucket_key = key; }

int gre_filter_bucket(uint32_t source, int buckets)
{
    uint32_t h = (ntohl(source) ^ bucket_key) * BUCKET_MULTIPLIER;
    h ^= h >> 16;
    h *= BUCKET_MULTIPLIER_2;
    return int(((h >> 16) * uint32_t(buckets)) >> 16);
}

// Enhanced GRE as above; then the Call ID is kept in M[0], and each excluded
// call costs a test of it (two instructions, for a packet of another Call
// ID) and, on a match, of the source address; then, with more than one
// bucket, the source address's bucket.  Each test drops at once when it
// fails.
int gre_filter_demux_program(int bucket, int buckets, const gre_call *excluded, int n,
                             sock_filter *code, int cap)
{
    constexpr int HEAD = 9, PER_CALL = 5, BUCKET = 12, TAIL = 1;
    if (n < 0 || n > GRE_FILTER_MAX_EXCLUDED || buckets < 1 || buckets > GRE_FILTER_MAX_BUCKETS ||
        bucket < 0 || bucket >= buckets ||
        cap < HEAD + PER_CALL * n + (buckets > 1 ? BUCKET : 0) + TAIL)
        return 0;
    int k = 0;
    code[k++] = stmt(BPF_LDX | BPF_B | BPF_MSH, 0);         // X = IP header length
    code[k++] = stmt(BPF_LD | BPF_H | BPF_IND, off_protocol); // A = protocol type
    code[k++] = jump_eq(GRE_PROTO_PPP, 1, 0);
    code[k++] = stmt(BPF_RET | BPF_K, 0);
    code[k++] = stmt(BPF_LD | BPF_B | BPF_IND, off_version);  // A = flags and version
    code[k++] = stmt(BPF_ALU | BPF_AND | BPF_K, 0x7F);
    code[k++] = jump_eq(GRE_VERSION_ENHANCED, 1, 0);
    code[k++] = stmt(BPF_RET | BPF_K, 0);
    code[k++] = stmt(BPF_LD | BPF_H | BPF_IND, off_call_id); // A = Call ID (also checks the length)
    for (int i = 0; i < n; ++i) {
        // Loaded values are in host order; the excluded ones are kept in wire form.
        if (i == 0)
            code[k++] = stmt(BPF_ST, 0);                  // M[0] = Call ID
        else
            code[k++] = stmt(BPF_LD | BPF_MEM, 0);        // A = Call ID
        code[k++] = jump_eq(ntohs(excluded[i].call_id), 0, 3);
        code[k++] = stmt(BPF_LD | BPF_W | BPF_ABS, 12);   // A = source address
        code[k++] = jump_eq(ntohl(excluded[i].client), 0, 1);
        code[k++] = stmt(BPF_RET | BPF_K, 0);
    }
    if (buckets > 1) {
        code[k++] = stmt(BPF_LD | BPF_W | BPF_ABS, 12);   // A = source address
        code[k++] = stmt(BPF_ALU | BPF_XOR | BPF_K, bucket_key);
        code[k++] = stmt(BPF_ALU | BPF_MUL | BPF_K, BUCKET_MULTIPLIER);
        code[k++] = stmt(BPF_MISC | BPF_TAX, 0);
        code[k++] = stmt(BPF_ALU | BPF_RSH | BPF_K, 16);
        code[k++] = stmt(BPF_ALU | BPF_XOR | BPF_X, 0);   // A = h ^ (h >> 16)
        code[k++] = stmt(BPF_ALU | BPF_MUL | BPF_K, BUCKET_MULTIPLIER_2);
        code[k++] = stmt(BPF_ALU | BPF_RSH | BPF_K, 16);
        code[k++] = stmt(BPF_ALU | BPF_MUL | BPF_K, uint32_t(buckets));
        code[k++] = stmt(BPF_ALU | BPF_RSH | BPF_K, 16);  // A = the bucket
        code[k++] = jump_eq(uint32_t(bucket), 1, 0);
        code[k++] = stmt(BPF_RET | BPF_K, 0);
    }
    code[k++] = stmt(BPF_RET | BPF_K, KEEP_WHOLE_PACKET);
    return k;
}

bool gre_filter_drop_all_locked(int fd)
{
    sock_filter code[] = {stmt(BPF_RET | BPF_K, 0)};
    const sock_fprog program = {1, code};
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on) == 0;
}

void gre_filter_reset_for_test() { refusal_logged = false; }
