// netconfgen: writes the interface and resolver files from the stored LAN
// settings, restarts networking, waits two seconds and records the state
// eth0 really took. Takes no arguments and always exits with status 0.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "db.h"
#include "live_state.h"
#include "network_files.h"

int main() {
    int rc = db_open();
    if (rc == DB_OPEN_NO_HANDLE) return 0;
    if (rc == DB_OPEN_OK) {
        printf("create network files\n");
        fflush(stdout);
        const int created = create_network_files();
        if (created == -2 || created == -3) {
            // Restarting on the old file would change nothing, and the
            // write-back would record a state nobody asked for.
            fprintf(stderr, "netconfgen: networking is not restarted, %s\n",
                    created == -2 ? "no interfaces file was written" : "the database was lost while reading");
        } else {
            // The service's own output shares our stdout; ours must be out first.
            fflush(stdout);
            int status = system(NETWORKING_RESTART);
            (void)status;
            sleep(2);
            record_live_state("0.0.0.0");
        }
    } else {
        fprintf(stderr, "netconfgen: no connection to the database: %s\n", mysql_error(conn));
    }
    db_close();
    return 0;
}
