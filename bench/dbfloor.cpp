// The floor of every benchmark figure: connect to the database with the
// programs' fixed values and disconnect, nothing else.
#include "db.h"

int main() {
    db_open();
    db_close();
    return 0;
}
