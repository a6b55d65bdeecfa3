/*
 * Stops tests from sending to anything beyond the loopback. The extern "C" definitions of connect,
 * sendto, sendmsg and getaddrinfo check the destination or name, then forward to the next
 * definition the dynamic linker finds. A refused send fails the running test, sets ENETUNREACH and
 * returns -1. A refused name answers EAI_NONAME without calling the real resolver.
 */
#include "tests/support/loopback_only.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace kivo {

namespace {

std::string describe(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ':' + std::to_string(ntohs(in->sin_port));
  }
  // Every non-IP family is allowed before this runs, so an address here that is not IPv4 is IPv6.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ':' + std::to_string(ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return '[' + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// False (with the test failed and errno set) when `address` lies beyond the loopback.
bool allowed(const sockaddr* address, socklen_t length, const char* call) {
  if (isLoopbackOrLocal(address, length)) return true;
  ADD_FAILURE() << call << "() to " << describe(address)
                << ": tests send nothing beyond the loopback (127.0.0.0/8, ::1)";
  errno = ENETUNREACH;
  return false;
}

template <typename Function>
Function next(const char* name) {
  // RTLD_NEXT skips these replacements and finds the C library's own function.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

bool isLoopbackOrLocal(const sockaddr* address, socklen_t length) {
  // No address, as with sendmsg on a connected socket, leaves nothing to check and passes.
  if (address == nullptr || length < socklen_t(sizeof(sa_family_t))) return true;
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127;
  }
  // An IPv4 or IPv6 family with too short a length is refused. Other families, such as Unix
  // sockets, pass.
  return address->sa_family != AF_INET && address->sa_family != AF_INET6;
}

bool resolvesLocally(const char* name) {
  if (name == nullptr) return true;
  std::string text(name);
  // "LocalHost." becomes "localhost". ".localhost" alone does not match, because a name must be
  // longer than the suffix.
  if (!text.empty() && text.back() == '.') text.pop_back();
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string suffix = ".localhost";
  if (text == "localhost" ||
      (text.size() > suffix.size() &&
       text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)) {
    return true;
  }
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

// Left empty: calling it from the test entry links this object file, and with it the replacements,
// into the binary.
void keepTestsOnTheLoopback() {}

}  // namespace kivo

// The replacements. A binary that defines these is the first place the dynamic linker looks, so
// Qt's sockets (and anything else in the process) go through them.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  // Looked up once, on the first call, and reused afterwards.
  static const Connect real = kivo::next<Connect>("connect");
  if (!kivo::allowed(address, length, "connect")) return -1;
  return real(fd, address, length);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const GetAddrInfo real = kivo::next<GetAddrInfo>("getaddrinfo");
  // *result is left untouched when the name is refused.
  if (!kivo::resolvesLocally(node)) return EAI_NONAME;
  return real(node, service, hints, result);
}

extern "C" ssize_t sendto(int fd, const void* buffer, size_t size, int flags,
                          const sockaddr* address, socklen_t length) {
  using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static const SendTo real = kivo::next<SendTo>("sendto");
  if (!kivo::allowed(address, length, "sendto")) return -1;
  return real(fd, buffer, size, flags, address, length);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using SendMsg = ssize_t (*)(int, const msghdr*, int);
  static const SendMsg real = kivo::next<SendMsg>("sendmsg");
  // A null message is passed straight to the real call without a check.
  if (message != nullptr && !kivo::allowed(static_cast<const sockaddr*>(message->msg_name),
                                           message->msg_namelen, "sendmsg")) {
    return -1;
  }
  return real(fd, message, flags);
}
