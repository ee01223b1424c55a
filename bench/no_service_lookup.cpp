// Benchmark only: stands in for libc's getservbyname, so that the client
// library's look-up of the "mysql" service when it starts finds nothing and
// keeps its default port (3306, what /etc/services says too), without
// reading nsswitch.conf, trying the NSS modules and reading /etc/services.
// It shows what that look-up costs a program. The shipped programs do not
// do this: they would replace a libc function for the whole process.
#include <netdb.h>

extern "C" struct servent* getservbyname(const char*, const char*) { return nullptr; }
