#pragma once
// Tests and demos send nothing beyond the loopback. Every test process replaces the C library's
// connect, sendto and sendmsg with versions that refuse any IPv4 address outside 127.0.0.0/8 and
// any IPv6 address but ::1 (and ::ffff:127.x): the call fails with ENETUNREACH, before a packet
// leaves, and the running test fails with the address it tried. Local (Unix) sockets pass.
// Name resolution answers only "localhost" and address texts; any other name is not found,
// without a query to the system's resolvers (tests look up reserved names to see them fail).

#include <sys/socket.h>

namespace kivo {

// Whether `address` is one the tests may reach: loopback, a local socket, or none at all.
bool isLoopbackOrLocal(const sockaddr* address, socklen_t length);

// Whether resolving `name` asks no resolver: "localhost" (and names under it) or an address text.
bool resolvesLocally(const char* name);

// Called once by the test entry, so the replacements are linked into every test binary.
void keepTestsOnTheLoopback();

}  // namespace kivo
