#include "client_start.h"

#include <mysql.h>
#include <openssl/crypto.h>
#include <stdlib.h>

// Each part can be switched off at compile time, so that the benchmark can
// build the programs with and without it from these sources; the programs
// are built with the defaults.
#ifndef VEMO_LIGHT_OPENSSL
#define VEMO_LIGHT_OPENSSL 1
#endif
#ifndef VEMO_PRESET_PORT
#define VEMO_PRESET_PORT 0
#endif

namespace {

bool start() {
#if VEMO_LIGHT_OPENSSL
    // The client library initialises OpenSSL in its first mysql_init,
    // asking for everything a TLS connection could need: the system's
    // openssl.cnf read, every cipher and digest entered in the name tables,
    // a cleanup handler run at exit. Our programs only ever connect to the
    // local server over its unix socket, without TLS, so none of it is
    // used. OpenSSL does each of these steps once per process, or marks it
    // as skipped: initialised here first with the NO_ flags, the client
    // library's later call finds every step done and does nothing more.
    //
    // What this gives up: the system's OpenSSL configuration (policy,
    // providers, minimum protocol) is not read by these programs. It
    // governs nothing they do, as they never open a TLS connection. A
    // security update of libssl3 still applies at the next start of each
    // program, since OpenSSL stays a shared library. Should a program ever
    // connect over TCP with TLS, this must go (or load the configuration).
    // Without the exit handler OpenSSL's few global allocations stay in
    // place until the process ends (valgrind counts them as "still
    // reachable").
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                        nullptr);
#endif
#if VEMO_PRESET_PORT
    // The client library looks the "mysql" service up in /etc/services
    // (through NSS) when it initialises, unless the default TCP port has
    // been set already, even though a unix-socket connection has no use for
    // a port. Setting it here keeps what the look-up would give on a usual
    // system: the default port, or MYSQL_TCP_PORT when that is set. Only
    // possible where the library is linked statically: Debian's shared
    // libmariadb does not export mysql_port.
    const char* env = getenv("MYSQL_TCP_PORT");
    mysql_port = env ? static_cast<unsigned int>(atoi(env)) : MARIADB_PORT;
#endif
    return true;
}

}  // namespace

void client_start() {
    // A function-local static is initialised once, also when several
    // threads open connections at the same time.
    static const bool started = start();
    (void)started;
}
