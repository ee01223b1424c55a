// The two files sipconfgen writes: Asterisk's SIP channel file, built from
// the "sip_sip.conf" template, the stored LAN settings and one section per
// door module, active PSTN line and active SIP account; and the RTP file,
// the "sip_rtp.conf" template as stored. Both are read and built first and
// written by the caller afterwards.
#ifndef VEMO_SIP_FILES_H
#define VEMO_SIP_FILES_H

#include <string>

#include "network_settings.h"
#include "templates.h"

// A generated file, read and built but not yet written.
struct GeneratedFile {
    std::string path;
    std::string text;
    FileKind kind = FILE_PLAIN;
};

// Builds the SIP channel file for the "sip_sip.conf" template's destination
// (a secret file: it holds every account's password). Returns 0 when built,
// -1 when the template is missing (then nothing is read or printed), -2
// when the file must not be written (LAN settings holding a line break or
// NUL, or a text above the size limit; standard error says why). An
// account whose user name or password holds a line break or NUL is left
// out, with a message. Prints "get door_modules", "get pstn_line" and a
// "templates: N" line per door module and PSTN line.
int create_sip_conf(const NetworkSettings& settings, GeneratedFile* out);

// Takes the "sip_rtp.conf" template's text for its destination. Returns 0,
// or -1 when the template is missing.
int create_rtp_conf(GeneratedFile* out);

// Prints `line` and a newline on standard output at once: the Asterisk
// console commands write to the same standard output, and whoever reads it
// must see the lines in order.
void say(const std::string& line);

#endif
