// What every program does once before the client library's first
// mysql_init: a lean start for short-lived programs that connect over the
// local unix socket and never use TLS.
#ifndef VEMO_CLIENT_START_H
#define VEMO_CLIENT_START_H

// Runs once per process, whichever thread calls it first; later calls
// return at once. db_open() and db_open_another() call it.
void client_start();

#endif
