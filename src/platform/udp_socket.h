#pragma once

// IPv4 datagram sockets and the high-resolution counters, shaped after the
// Windows Sockets calls the UDP echo probes make: a socket is a plain handle
// (-1 for none), failures return -1 and lastSocketError() gives the Winsock
// number (10035 for "would block").
//
//   int s = platform::openUdpSocket();
//   platform::setSocketNonBlocking(s);
//   platform::sendDatagram(s, bytes, 8, address, htons(port));
//   if (platform::waitReadable(s, 500) > 0) { ... platform::receiveDatagram(...) ... }
//   platform::closeSocket(s);
//
// Readability is polled rather than selected, so a descriptor above 1023 works.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr int kInvalidSocket = -1;
inline constexpr int kWsaWouldBlock = 10035;

// A new IPv4 datagram socket, or kInvalidSocket. It notes when each datagram
// arrives, so that a reader kept waiting does not count the wait as travel.
int openUdpSocket();
void closeSocket(int socket);
bool setSocketNonBlocking(int socket);

// Bytes sent, or -1. Address and port in network byte order.
int sendDatagram(int socket, const void *data, size_t size, uint32_t ipv4, uint16_t port);

// Where a datagram came from; ipv4 and port in network byte order.
struct DatagramSource {
    bool isIpv4 = false;
    uint32_t ipv4 = 0;
    uint16_t port = 0;
    // The performance counter when the datagram reached this machine, 0 when
    // the socket does not tell (one not opened by openUdpSocket).
    int64_t arrival = 0;
};

// Bytes received (at most `capacity`; a longer datagram is cut), or -1.
int receiveDatagram(int socket, void *buffer, size_t capacity, DatagramSource &from);

// 1 readable, 0 time-out, -1 failure.
int waitReadable(int socket, int timeoutMs);

// The Winsock number of the calling thread's last socket failure.
int lastSocketError();

// A dotted IPv4 literal in network byte order; false for anything else
// (IPv6 literals and host names included). Nothing is resolved.
bool parseIpv4(const std::string &text, uint32_t &ipv4);

// The performance counter: microseconds on the steady clock, so a difference
// times 1000 stays far from overflowing. Its frequency is 1,000,000.
int64_t queryPerformanceCounter();
int64_t queryPerformanceFrequency();
// Milliseconds on the steady clock, wrapping at 2^32 like the Windows tick count.
uint32_t getTickCount();

} // namespace platform
