// getaddrinfo for a program linked with shared libraries, defined under the C library's own names in the
// program itself: the same lookup as the static programs' (the root's hosts file, then DNS through c-ares;
// wrap.cpp), so that a broker's name resolves alike in both builds. Paho, loaded with the publishing, finds
// these first, and a clustered broker's name that it tries again after a failure reaches the next address.
// Linked by the tests of the publisher; the daemon hands the calls to its publishing module instead.
#include <netdb.h>

#include "resolve/resolve.h"

extern "C" {
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    return __wrap_getaddrinfo(node, service, hints, res);
}

void freeaddrinfo(addrinfo* res) noexcept
{
    __wrap_freeaddrinfo(res);
}
}
