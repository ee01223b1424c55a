// agitool: the AGI library through which an Asterisk AGI program talks to
// the PBX. Asterisk starts the program with a block of "name: value"
// environment lines on standard input, ended by a bare newline; after that
// every command the program writes to standard output is one line, answered
// by one reply line (or a multi-line 520 usage reply).
//
// The API is plain C-style: the caller owns one AGIChannel and one AGIReply
// for the whole run and passes both to every command; texts are NUL-ended
// byte strings. Commands return the numeric "result=" of Asterisk's reply,
// -1 when none could be parsed (no reply, or a reply other than 200) and 0
// when the command could not be written. The full reply is left in the
// AGIReply record.
#ifndef VEMO_AGITOOL_H
#define VEMO_AGITOOL_H

#include <stdint.h>
#include <stdio.h>

// One name/value pair of a list. Lists grow at the front only, so of two
// items with the same name the one added later is found first.
struct AGIListItem {
    char* name;         // heap copy owned by the item, may be null
    char* value;        // heap copy owned by the item, may be null
    AGIListItem* next;  // following item, null at the end
};

// The handle of one AGI conversation. The caller owns the record; the
// library owns the two lists until AGITool_Destroy.
struct AGIChannel {
    FILE* out;               // where commands are written (standard output)
    FILE* in;                // where the environment and replies are read (standard input)
    AGIListItem* env;        // the agi_* environment lines Asterisk sent
    AGIListItem* settings;   // library settings: tmpdir, festival_text2wave, cepstral_swift
};

// The parsed reply to the last command; every command overwrites it.
struct AGIReply {
    int32_t code;        // status code of the reply line; 500 until one was read
    char result[100];    // text after "result=" up to the first blank; "-1" when absent
    int32_t endpos;      // number after "endpos="; kept from earlier replies when absent
    char data[2048];     // 200: the text in parentheses; otherwise the text after the code
    char raw[2048];      // the last reply line as received, newline included
};

// ---- Start and end of a conversation ----

// Binds the channel to standard input and output, reads the environment
// block up to its bare blank line (or end of input) and installs the default
// settings. Must run before anything is written to standard output.
// Always returns 0.
int AGITool_Init(AGIChannel* chan);

// As AGITool_Init, reading the environment from `in` and writing commands
// to `out`. Lets tests and tools drive the library over any stream pair.
int AGITool_InitStreams(AGIChannel* chan, FILE* in, FILE* out);

// Frees the environment list, then the settings list. The channel must not
// be used for commands afterwards.
void AGITool_Destroy(AGIChannel* chan);

// ---- Name/value lists ----

// Puts a new item holding copies of name and value (a null argument leaves
// that field null) in front of `head` and returns it; null when the item
// cannot be allocated.
AGIListItem* AGITool_ListAddItem(AGIListItem* head, const char* name, const char* value);

// The value of the first item whose name equals `name` byte for byte, or ""
// when there is none (never null). The text stays owned by the list.
const char* AGITool_ListGetVal(AGIListItem* head, const char* name);

// Frees every item with its name and value.
void AGITool_ListDestroy(AGIListItem* head);

// ---- The one exchange every command is made of ----

// Formats one command line (printf conventions; the format carries the
// final newline), writes and flushes it, then reads and parses the reply
// into `reply`. Returns the decimal value of the reply's result, -1 when
// there was none (end of input, a reply other than 200, no "result="), 0
// when the command could not be written.
//
// A command whose text holds a CR, LF or NUL anywhere but in its final
// newline would reach Asterisk as two commands; it is not written at all and
// counts as a failed write (0).
int AGITool_sendcmd(AGIChannel* chan, AGIReply* reply, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Parses one reply line (as read, newline included) into `reply` without
// any I/O. Returns the line's status code. A 520 line with a dash after the
// code starts a multi-line reply: *continued is then set to 1 and the
// caller must skip lines until one starts with the same code.
int AGITool_ParseReply(AGIReply* reply, const char* line, int* continued);

// ---- Channel variables ----

// SET VARIABLE name "value".
int AGITool_set_variable(AGIChannel* chan, AGIReply* reply, const char* name, const char* value);

// GET VARIABLE name; the value is left in reply->data.
int AGITool_get_variable(AGIChannel* chan, AGIReply* reply, const char* name);

// GET VARIABLE name, copying the value into `dest` of `size` bytes: at most
// size - 1 characters, the rest NUL-filled. An unset variable, a missing
// reply or an error reply leave the empty text or the error text there.
int AGITool_get_variable2(AGIChannel* chan, AGIReply* reply, const char* name, char* dest, int size);

// ---- Small utilities ----

// Removes trailing white space in place; the first character is never
// removed. Returns the index where it stopped (-1 for "", 0 for null).
int strim(char* s);

// 1 when a file-status query on `path` succeeds, else 0.
int FileExists(const char* path);

#endif
