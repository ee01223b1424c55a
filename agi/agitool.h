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
// AGIReply record, together with its status (AGIReplyStatus): what kind of
// answer came, or why none did.
#ifndef VEMO_AGITOOL_H
#define VEMO_AGITOOL_H

#include <stddef.h>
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
    FILE* out;              // where commands are written (standard output)
    FILE* in;               // where the environment and replies are read (standard input)
    AGIListItem* env;       // the agi_* environment lines Asterisk sent
    AGIListItem* settings;  // library settings: tmpdir, festival_text2wave, cepstral_swift
    // Network AGI (the environment said "agi_network: yes"): Asterisk has no
    // process to send SIGHUP to, so it writes a "HANGUP" line into the
    // stream when the caller hangs up, whenever that happens, and goes on
    // answering commands. On such a channel a HANGUP line is a notice, not
    // a reply: it sets `hangup_notice` and the command's reply is the line
    // after it.
    int network;
    int hangup_notice;
};

// What kind of answer a command got, or why it got none.
enum AGIReplyStatus {
    AGI_STATUS_NONE = 0,         // the record has not been through a command yet (a zeroed record)
    AGI_STATUS_SUCCESS,          // "200 ..."
    AGI_STATUS_INVALID_COMMAND,  // "510 Invalid or unknown command"
    AGI_STATUS_DEAD_CHANNEL,     // "511 Command Not Permitted on a dead channel"
    AGI_STATUS_USAGE,            // "520 ..." or the block "520-..." up to "520 End of proper usage."
    AGI_STATUS_HANGUP,           // a "HANGUP" line: the caller has hung up
    AGI_STATUS_END_OF_INPUT,     // end of input or a read error: the channel is gone
    AGI_STATUS_WRITE_FAILED,     // the command could not be sent (nor was anything read)
    AGI_STATUS_LINE_TOO_LONG,    // a reply line over 4095 bytes, read to its end and dropped
    AGI_STATUS_OUT_OF_STEP,      // five lines in a row started with NUL
    AGI_STATUS_OTHER,            // any other line: another code, or none
};

// The parsed reply to the last command; every command overwrites it.
struct AGIReply {
    int32_t code;           // status code of the reply line; 500 while no usable line was read
    char result[100];       // text after "result=" up to the first blank; "-1" when absent
    int32_t endpos;         // number after "endpos="; kept from earlier replies when absent
    char data[2048];        // 200: the text in parentheses; otherwise the text after the code
    char raw[2048];         // the last reply line as received, newline included
    AGIReplyStatus status;  // what kind of reply that was
};

// ---- Start and end of a conversation ----

// Binds the channel to standard input and output, reads the environment
// block up to its bare blank line (or end of input; at most 512 lines, a
// longer block is not Asterisk's) and installs the default settings. Must run before anything is written to
// standard output. Always returns 0.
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
// when the command could not be written or the first four lines read all
// started with NUL (the fifth line is then consumed unparsed).
//
// reply->status tells the cases apart. Without a usable reply line the
// code is 500, the result "-1" and the data empty: end of input
// (AGI_STATUS_END_OF_INPUT, returns -1), a command not written
// (AGI_STATUS_WRITE_FAILED, 0), a HANGUP line on a pipe channel (AGI_STATUS_HANGUP,
// -1; on a network channel it is a notice, see AGIChannel), a
// line too long (AGI_STATUS_LINE_TOO_LONG, -1), five NUL lines
// (AGI_STATUS_OUT_OF_STEP, 0). A reply line holds at most 4095 bytes before
// its newline; a longer one is read to its end and dropped whole, so the
// next command still reads its own reply. A multi-line 520 reply is read up
// to its closing line; when input ends inside it the status is
// AGI_STATUS_END_OF_INPUT with code 520 and the first line's text.
//
// A command whose text holds a CR, LF or NUL anywhere but in its final
// newline would reach Asterisk as two commands; it is not written at all and
// counts as a failed write (0).
int AGITool_sendcmd(AGIChannel* chan, AGIReply* reply, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Parses one reply line (as read, newline included) into `reply` without
// any I/O, setting reply->status from the line's code. Returns the line's
// status code; 500 for a HANGUP line, which has none (its data is empty),
// and for a line of more than 4095 bytes before its newline
// (AGI_STATUS_LINE_TOO_LONG, data empty). In a 200 line "result=" is read
// only as the first field after the code, and "endpos=" only as a field of
// its own behind the result and outside the parenthesized text (behind the
// line's last ')'), so a value holding either word changes neither.
// A line with a dash after the code (the 520 usage block) starts a
// multi-line reply: *continued is then set to 1 and the caller must skip
// lines until one starts with the same code.
int AGITool_ParseReply(AGIReply* reply, const char* line, int* continued);

// The status of the last reply parsed into `reply`.
AGIReplyStatus AGITool_reply_status(const AGIReply* reply);

// A short lower-case name of a status ("success", "end of input", "line
// too long", ...), for logs; "unknown" for a value outside the table.
const char* AGITool_status_name(int status);

// ---- Channel variables ----

// SET VARIABLE name "value".
int AGITool_set_variable(AGIChannel* chan, AGIReply* reply, const char* name, const char* value);

// GET VARIABLE name; the value is left in reply->data.
int AGITool_get_variable(AGIChannel* chan, AGIReply* reply, const char* name);

// GET VARIABLE name, copying the value into `dest` of `size` bytes: at most
// size - 1 characters, the rest NUL-filled. An unset variable, a missing
// reply or an error reply leave the empty text or the error text there.
int AGITool_get_variable2(AGIChannel* chan, AGIReply* reply, const char* name, char* dest, int size);

// ---- The rest of the command surface ----
//
// Each writes one command line and returns what AGITool_sendcmd returns:
// Asterisk's result, -1 when there was none, 0 when the line could not be
// written (reply->code stays 500 and reply->status is
// AGI_STATUS_WRITE_FAILED then; look there to tell that from a result of
// 0). Texts are passed through unchanged: none may hold a line
// break, and one that the command puts between double quotes must not hold
// a double quote. Ints are written in decimal, unchecked.

// ANSWER
int AGITool_answer(AGIChannel* chan, AGIReply* reply);
// SET AUTOHANGUP seconds
int AGITool_autohangup(AGIChannel* chan, AGIReply* reply, int seconds);
// EXEC application options
int AGITool_exec(AGIChannel* chan, AGIReply* reply, const char* app, const char* options);
// GET DATA file timeout_ms max_digits; the digits are the result.
int AGITool_get_data(AGIChannel* chan, AGIReply* reply, const char* file, int timeout_ms, int max_digits);
// HANGUP channel
int AGITool_hangup(AGIChannel* chan, AGIReply* reply, const char* channel_name);
// RECEIVE CHAR timeout_ms
int AGITool_receive_char(AGIChannel* chan, AGIReply* reply, int timeout_ms);
// SAY DIGITS digits "escape"
int AGITool_say_digits(AGIChannel* chan, AGIReply* reply, const char* digits, const char* escape);
// SAY PHONETIC text "escape"
int AGITool_say_phonetic(AGIChannel* chan, AGIReply* reply, const char* text, const char* escape);
// SAY NUMBER number "escape"
int AGITool_say_number(AGIChannel* chan, AGIReply* reply, int number, const char* escape);
// SAY TIME seconds_since_epoch "escape"
int AGITool_say_time(AGIChannel* chan, AGIReply* reply, int time, const char* escape);
// SEND IMAGE image
int AGITool_send_image(AGIChannel* chan, AGIReply* reply, const char* image);
// SEND TEXT "text"
int AGITool_send_text(AGIChannel* chan, AGIReply* reply, const char* text);
// SET CALLERID number
int AGITool_set_callerid(AGIChannel* chan, AGIReply* reply, const char* number);
// SET CONTEXT context
int AGITool_set_context(AGIChannel* chan, AGIReply* reply, const char* context);
// SET EXTENSION extension
int AGITool_set_extension(AGIChannel* chan, AGIReply* reply, const char* extension);
// SET PRIORITY priority
int AGITool_set_priority(AGIChannel* chan, AGIReply* reply, int priority);
// STREAM FILE file "escape" offset; the file name without extension.
int AGITool_stream_file(AGIChannel* chan, AGIReply* reply, const char* file, const char* escape, int offset);
// TDD MODE mode
int AGITool_tdd_mode(AGIChannel* chan, AGIReply* reply, const char* mode);
// VERBOSE "message" level
int AGITool_verbose(AGIChannel* chan, AGIReply* reply, const char* message, int level);
// WAIT FOR DIGIT timeout_ms
int AGITool_wait_for_digit(AGIChannel* chan, AGIReply* reply, int timeout_ms);
// DATABASE PUT "family" "key" "value"
int AGITool_database_put(AGIChannel* chan, AGIReply* reply, const char* family, const char* key,
                         const char* value);
// DATABASE GET "family" "key"; the value is left in reply->data.
int AGITool_database_get(AGIChannel* chan, AGIReply* reply, const char* family, const char* key);
// DATABASE DEL "family" "key"
int AGITool_database_del(AGIChannel* chan, AGIReply* reply, const char* family, const char* key);
// NOOP
int AGITool_noop(AGIChannel* chan, AGIReply* reply);
// SET MUSIC ON|OFF class
int AGITool_set_music(AGIChannel* chan, AGIReply* reply, int on, const char* music_class);

// ---- Commands with logic of their own ----

// CHANNEL STATUS channel. Leaves the status described in words in
// reply->data and returns the status; a failed command (no reply, an error
// reply, a line that could not be written) is status -1, "There is no
// channel that matches ...".
int AGITool_channel_status(AGIChannel* chan, AGIReply* reply, const char* channel_name);

// RECORD FILE file format "escape" timeout [offset] [BEEP] [s=silence]:
// the offset only when > 0, BEEP when beep is non-zero, s= only when
// silence > 0, always in that order. The line is cut at 254 characters;
// a percent sign in a text reaches Asterisk as it is.
int AGITool_record_file(AGIChannel* chan, AGIReply* reply, const char* file, const char* format,
                        const char* escape, int timeout, int beep, int silence, int offset);

// DATABASE DELTREE "family" "keytree", or DATABASE DELTREE "family" when
// keytree is empty (or null).
int AGITool_database_deltree(AGIChannel* chan, AGIReply* reply, const char* family, const char* keytree);

// Runs Goto with context|extension|priority (cut at 254 characters). A null
// context or extension is left out from the front: no context gives
// extension|priority, neither gives the priority alone; a context without
// extension keeps both bars (context||priority). priority is never null.
int AGITool_exec_goto(AGIChannel* chan, AGIReply* reply, const char* context, const char* extension,
                      const char* priority);

// Runs AbsoluteTimeout with the seconds.
int AGITool_exec_absolutetimeout(AGIChannel* chan, AGIReply* reply, int seconds);

// Runs SetLanguage with the language, "en" when it is null.
int AGITool_exec_setlanguage(AGIChannel* chan, AGIReply* reply, const char* language);

// Runs Dial on tech/resource@peer with the ring timeout in seconds and the
// call limited to limit_ms (warnings 80 s before the end, every 20 s).
int AGITool_exec_dial(AGIChannel* chan, AGIReply* reply, const char* tech, const char* resource,
                      const char* peer, int ring_timeout, int limit_ms);

// ---- Text to speech ----

// Speaks `text` to the caller: the "festival_text2wave" program writes it
// as <tmpdir>/txt2wav_<agi_uniqueid>.wav at `rate` Hz (8000 when <= 0),
// the file is played with STREAM FILE and removed. Returns STREAM FILE's
// result; 1 for an empty text (nothing sent, nothing started); -1 without
// sending anything when the speech program cannot be started or the file
// name or command does not fit. The speech program's exit status is not
// looked at: if it failed, STREAM FILE still goes out and reports the
// missing file. Its standard output is sent to /dev/null so that nothing it
// prints reaches Asterisk as a command; SIGPIPE is ignored while the text is
// written so a program that dies early cannot kill the caller.
int AGITool_text2wav(AGIChannel* chan, AGIReply* reply, const char* text, const char* escape, int rate);

// Builds the speech command "<program> -F <rate> -o <base>.wav" into `buf`.
// A piece made only of letters, digits and ._/+-:,@% is written as it is;
// any other piece is put in single quotes for the shell, so that a unique
// id or setting holding ; $ ` blanks or quotes is only ever a word, never
// a command. Returns 0, or -1 when the command does not fit in `size`.
int AGITool_SpeechCommand(char* buf, size_t size, const char* program, int rate, const char* base);

// ---- Small utilities ----

// Removes trailing white space in place; the first character is never
// removed. Returns the index where it stopped (-1 for "", 0 for null).
int strim(char* s);

// 1 when a file-status query on `path` succeeds, else 0.
int FileExists(const char* path);

#endif
