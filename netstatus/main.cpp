// netstatus: records the live state of eth0 (address, netmask, default
// gateway, name servers) in the `network_settings` row of LAN 1. Values
// that cannot be read are written as empty texts. Takes no arguments and
// always exits with status 0.
#include <stdio.h>

#include "db.h"
#include "live_state.h"

int main() {
    int rc = db_open();
    if (rc == DB_OPEN_NO_HANDLE) return 0;
    if (rc == DB_OPEN_OK) record_live_state("");
    if (rc == DB_OPEN_NO_CONNECTION)
        fprintf(stderr, "netstatus: no connection to the database: %s\n", mysql_error(conn));
    db_close();
    return 0;
}
