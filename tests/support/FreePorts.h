#ifndef TOLM_TEST_FREE_PORTS_H
#define TOLM_TEST_FREE_PORTS_H

// The simulated devices take ports from 9608 upwards and skip the ones they cannot listen on.
// Another program on the machine may hold one of them, so tests that pin the numbering ask
// which ports the devices will find free instead of assuming 9608 and 9609.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolm_test
{
  inline bool loopbackPortIsFree(int port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                      ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
  }

  // The first port from `port` on that a device could listen on now.
  inline int firstFreePortFrom(int port)
  {
    while (port < 65535 && !loopbackPortIsFree(port)) {
      ++port;
    }
    return port;
  }
}

#endif
