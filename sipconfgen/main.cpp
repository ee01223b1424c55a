// sipconfgen: rebuilds Asterisk's SIP channel file from the "sip_sip.conf"
// template, the stored LAN settings of LAN 1 and one section per door
// module, active PSTN line and active SIP account; writes the RTP file from
// "sip_rtp.conf"; then makes the running Asterisk reload. It takes no
// arguments (any given are ignored), reports on standard output (each line
// flushed at once) and exits with status 0 whatever happened.
#include <stdio.h>
#include <stdlib.h>

#include "db.h"
#include "network_settings.h"
#include "sip_files.h"

int main() {
    int opened = db_open();
    if (opened == DB_OPEN_NO_HANDLE) {
        say("Fehler mySQL Init");
        return 0;
    }
    if (opened != DB_OPEN_OK) {
        say("Fehler beim Verbinden zu mySQL");
        db_close();
        return 0;
    }
    NetworkSettings settings;
    if (load_network_settings(&settings) != 0) {
        say("Error: geting network settings");
        db_close();
        return 0;
    }
    say("address    : " + settings.address);
    say("subnetmask : " + settings.subnetmask);
    say("gateway    : " + settings.gateway);
    say("dnsserver  : " + settings.dnsserver);
    say("dnsserver2 : " + settings.dnsserver2);
    say("wanaddress : " + settings.wanaddress);
    say("network    : " + network_address(settings.address, settings.subnetmask));

    // Everything is read before anything is written: a database lost on
    // the way would otherwise leave a file without some of its accounts.
    say("create sip.conf");
    GeneratedFile sip;
    const int sip_result = create_sip_conf(settings, &sip);
    const bool have_sip = sip_result == 0;
    say("create rtp.conf");
    GeneratedFile rtp;
    const bool have_rtp = create_rtp_conf(&rtp) == 0;
    if (db_lost()) {
        fprintf(stderr,
                "sipconfgen: the database was lost while reading: no file is written, Asterisk is not "
                "reloaded\n");
        db_close();
        return 0;
    }
    bool written = sip_result != -2;
    if (have_sip && write_template_file(sip.path, sip.text, sip.kind) != 0) written = false;
    if (have_rtp && write_template_file(rtp.path, rtp.text, rtp.kind) != 0) written = false;
    if (!written) {
        // Asterisk keeps running on the files it has; a reload now could
        // apply one new file without the other.
        fprintf(stderr, "sipconfgen: Asterisk is not reloaded, a file could not be written\n");
        db_close();
        return 0;
    }

    say("asterisk reload");
    // The console's own output shares our standard output; nothing of ours
    // may still sit in the buffer when it starts.
    fflush(stdout);
    int rc = system("/usr/sbin/asterisk -rx 'reload'");
    fflush(stdout);
    rc = system("/usr/sbin/asterisk -rx 'core reload'");
    (void)rc;

    db_close();
    return 0;
}
