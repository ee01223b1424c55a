// AGI channel: environment block, name/value lists, the command/reply
// exchange, the channel-variable commands and the rest of the command set.
#include "agitool.h"

#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace {

// Copies at most dstsize - 1 bytes of src and always terminates.
void copy_text(char* dst, size_t dstsize, const char* src) {
    size_t n = strnlen(src, dstsize - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

char* dup_text(const char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    char* p = static_cast<char*>(malloc(n + 1));
    if (p) memcpy(p, s, n + 1);
    return p;
}

void reset_reply(AGIReply* reply) {
    reply->code = 500;
    copy_text(reply->result, sizeof reply->result, "-1");
    reply->data[0] = '\0';
    reply->status = AGI_STATUS_NONE;
}

// The text part of a trimmed reply line: everything from its fifth
// character, empty when the line is shorter than four characters.
const char* text_part(const char* line) { return strlen(line) >= 4 ? line + 4 : ""; }

// The longest reply line taken, newline not counted; the reading buffer
// holds it and the terminator.
constexpr size_t kReplyLineMax = 4095;

AGIReplyStatus status_of_code(int32_t code) {
    switch (code) {
        case 200:
            return AGI_STATUS_SUCCESS;
        case 510:
            return AGI_STATUS_INVALID_COMMAND;
        case 511:
            return AGI_STATUS_DEAD_CHANNEL;
        case 520:
            return AGI_STATUS_USAGE;
        default:
            return AGI_STATUS_OTHER;
    }
}

// A line that is no reply: code 500, no result, no data.
void set_no_reply(AGIReply* reply, AGIReplyStatus status) {
    reply->code = 500;
    copy_text(reply->result, sizeof reply->result, "-1");
    reply->data[0] = '\0';
    reply->status = status;
}

// Reads "endpos=" from the fields of a 200 line behind its result: only a
// blank-separated field of its own, and only behind the parenthesized text
// (which ends at the line's last ')'), so a value never supplies one.
void read_endpos(AGIReply* reply, const char* fields) {
    if (strchr(fields, '(')) {
        const char* close = strrchr(fields, ')');
        if (!close) return;  // the value runs to the end of the line
        fields = close + 1;
    }
    for (const char* p = fields; *p;) {
        while (*p == ' ') ++p;
        if (strncmp(p, "endpos=", 7) == 0) {
            reply->endpos = static_cast<int32_t>(strtoul(p + 7, nullptr, 10));
            return;
        }
        while (*p && *p != ' ') ++p;
    }
}

// The most environment lines kept; the rest of a longer block stays in the
// stream.
constexpr int kEnvLinesMax = 512;

enum class LineRead { line, too_long, end };

// A buffer for one reply line: the longest line, its newline, the NUL.
using LineBuf = char[kReplyLineMax + 2];

// Reads one line, NUL bytes and all, into buf (NUL-ended, the newline
// kept). A line of more than kReplyLineMax bytes before its newline is read
// on to the newline or the end of input, the rest dropped, and reported as
// too long with its head in buf. `end` only when not a byte could be read.
LineRead read_line(FILE* in, LineBuf& buf) {
    size_t len = 0;
    bool any = false, too_long = false;
    int c;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n') {
            buf[len++] = '\n';
            break;
        }
        if (len < kReplyLineMax) {
            buf[len++] = static_cast<char>(c);
        } else {
            too_long = true;
        }
    }
    buf[len] = '\0';
    if (!any || (c == EOF && ferror(in))) return LineRead::end;
    return too_long ? LineRead::too_long : LineRead::line;
}

// True for Asterisk's "HANGUP" line, blanks and CR LF around it allowed.
bool is_hangup_line(const char* line) {
    while (isspace(static_cast<unsigned char>(*line))) ++line;
    if (strncmp(line, "HANGUP", 6) != 0) return false;
    for (line += 6; *line; ++line) {
        if (!isspace(static_cast<unsigned char>(*line))) return false;
    }
    return true;
}

}  // namespace

// ---- Lists ----

AGIListItem* AGITool_ListAddItem(AGIListItem* head, const char* name, const char* value) {
    AGIListItem* item = static_cast<AGIListItem*>(calloc(1, sizeof(AGIListItem)));
    if (!item) return nullptr;
    item->name = dup_text(name);
    item->value = dup_text(value);
    item->next = head;
    return item;
}

const char* AGITool_ListGetVal(AGIListItem* head, const char* name) {
    for (AGIListItem* i = head; i; i = i->next) {
        if (i->name && name && strcmp(i->name, name) == 0) return i->value ? i->value : "";
    }
    return "";
}

void AGITool_ListDestroy(AGIListItem* head) {
    while (head) {
        AGIListItem* next = head->next;
        free(head->name);
        free(head->value);
        free(head);
        head = next;
    }
}

// ---- Start and end ----

int AGITool_InitStreams(AGIChannel* chan, FILE* in, FILE* out) {
    chan->in = in;
    chan->out = out;
    chan->env = nullptr;
    chan->settings = nullptr;
    chan->network = 0;
    chan->hangup_notice = 0;

    // Asterisk sends some twenty lines and at most 128 arguments; a block
    // that goes on beyond kEnvLinesMax is not Asterisk's and is not kept.
    char line[1024];
    for (int kept = 0; kept < kEnvLinesMax && fgets(line, sizeof line, in); ++kept) {
        if (strcmp(line, "\n") == 0) break;  // the blank line that ends the block
        char* colon = strchr(line, ':');
        if (!colon) continue;
        *colon = '\0';
        // The protocol puts one blank after the colon; a colon that ends the
        // piece has no value behind it.
        char* value = colon[1] ? colon + 2 : colon + 1;
        strim(value);
        chan->env = AGITool_ListAddItem(chan->env, line, value);
    }
    chan->network = strcmp(AGITool_ListGetVal(chan->env, "agi_network"), "yes") == 0;

    chan->settings = AGITool_ListAddItem(chan->settings, "tmpdir", "/tmp/");
    chan->settings = AGITool_ListAddItem(chan->settings, "festival_text2wave", "text2wave");
    chan->settings = AGITool_ListAddItem(chan->settings, "cepstral_swift", "swift");
    return 0;
}

int AGITool_Init(AGIChannel* chan) { return AGITool_InitStreams(chan, stdin, stdout); }

void AGITool_Destroy(AGIChannel* chan) {
    AGITool_ListDestroy(chan->env);
    AGITool_ListDestroy(chan->settings);
}

// ---- Replies ----

int AGITool_ParseReply(AGIReply* reply, const char* raw_line, int* continued) {
    copy_text(reply->raw, sizeof reply->raw, raw_line);
    if (continued) *continued = 0;

    size_t raw_len = strlen(raw_line);
    if (raw_len > 0 && raw_line[raw_len - 1] == '\n') --raw_len;
    if (raw_len > kReplyLineMax) {
        set_no_reply(reply, AGI_STATUS_LINE_TOO_LONG);
        return reply->code;
    }

    LineBuf line;
    copy_text(line, sizeof line, raw_line);
    strim(line);

    if (strcmp(line, "HANGUP") == 0) {
        // Asterisk's word that the caller has gone; no code, no value.
        reply->code = 500;
        reply->data[0] = '\0';
        reply->status = AGI_STATUS_HANGUP;
        return reply->code;
    }

    reply->code = static_cast<int32_t>(strtol(line, nullptr, 10));
    reply->status = status_of_code(reply->code);
    const char* text = text_part(line);
    if (continued) *continued = (strlen(line) >= 4 && line[3] == '-') ? 1 : 0;

    if (reply->code != 200) {
        copy_text(reply->data, sizeof reply->data, text);
        return reply->code;
    }

    // "result=" is the first field behind the code.
    const char* fields = text;
    while (*fields == ' ') ++fields;
    if (strncmp(fields, "result=", 7) == 0) {
        copy_text(reply->result, sizeof reply->result, fields + 7);
        if (char* blank = strchr(reply->result, ' ')) *blank = '\0';
        fields += 7;
        while (*fields && *fields != ' ') ++fields;
    }
    read_endpos(reply, fields);
    if (const char* open = strchr(text, '(')) {
        const char* close = strchr(text, ')');
        if (close && close > open) {
            size_t n = static_cast<size_t>(close - open - 1);
            if (n > sizeof reply->data - 1) n = sizeof reply->data - 1;
            memcpy(reply->data, open + 1, n);
            reply->data[n] = '\0';
        } else {
            // No closing parenthesis behind the opening one: the rest of the line.
            copy_text(reply->data, sizeof reply->data, open + 1);
        }
    }
    return reply->code;
}

AGIReplyStatus AGITool_reply_status(const AGIReply* reply) { return reply->status; }

const char* AGITool_status_name(int status) {
    switch (status) {
        case AGI_STATUS_NONE:
            return "none";
        case AGI_STATUS_SUCCESS:
            return "success";
        case AGI_STATUS_INVALID_COMMAND:
            return "invalid command";
        case AGI_STATUS_DEAD_CHANNEL:
            return "dead channel";
        case AGI_STATUS_USAGE:
            return "usage";
        case AGI_STATUS_HANGUP:
            return "hangup";
        case AGI_STATUS_END_OF_INPUT:
            return "end of input";
        case AGI_STATUS_WRITE_FAILED:
            return "write failed";
        case AGI_STATUS_LINE_TOO_LONG:
            return "line too long";
        case AGI_STATUS_OUT_OF_STEP:
            return "out of step";
        case AGI_STATUS_OTHER:
            return "other reply";
        default:
            return "unknown";
    }
}

int AGITool_sendcmd(AGIChannel* chan, AGIReply* reply, const char* fmt, ...) {
    reset_reply(reply);
    reply->status = AGI_STATUS_WRITE_FAILED;  // until the line is out

    char small[4096];
    char* cmd = small;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (static_cast<size_t>(n) >= sizeof small) {
        cmd = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (!cmd) return 0;
        va_start(ap, fmt);
        vsnprintf(cmd, static_cast<size_t>(n) + 1, fmt, ap);
        va_end(ap);
    }

    // One command, one line: a CR, LF or NUL inside the text would let an
    // argument smuggle a second command into the stream.
    size_t len = static_cast<size_t>(n);
    size_t body = (len > 0 && cmd[len - 1] == '\n') ? len - 1 : len;
    bool clean = strnlen(cmd, len) == len;
    for (size_t i = 0; clean && i < body; ++i) {
        if (cmd[i] == '\r' || cmd[i] == '\n') clean = false;
    }
    bool written = clean && fwrite(cmd, 1, len, chan->out) == len && fflush(chan->out) == 0;
    if (cmd != small) free(cmd);
    if (!written) return 0;

    // Lines that start with NUL are read again, but only four times: a
    // fifth read means the stream is out of step, so whatever it yields is
    // not taken as this command's reply. Every line is read to its end, so
    // the tail of an over-long one is never taken for the next reply.
    LineBuf line;
    LineRead got;
    for (int reads = 1;; ++reads) {
        got = read_line(chan->in, line);
        if (got == LineRead::end) {
            reply->status = AGI_STATUS_END_OF_INPUT;
            return -1;
        }
        if (reads == 5) {
            reply->status = AGI_STATUS_OUT_OF_STEP;
            return 0;
        }
        if (line[0] == '\0') continue;
        if (chan->network && got != LineRead::too_long && is_hangup_line(line)) {
            chan->hangup_notice = 1;
            reads = 0;  // the reply is still to come
            continue;
        }
        break;
    }
    if (got == LineRead::too_long) {
        copy_text(reply->raw, sizeof reply->raw, line);
        set_no_reply(reply, AGI_STATUS_LINE_TOO_LONG);
        return -1;
    }

    int continued = 0;
    AGITool_ParseReply(reply, line, &continued);
    if (continued) {
        // Skip the usage lines up to the closing line with the same code.
        LineBuf more;
        for (;;) {
            if (read_line(chan->in, more) == LineRead::end) {
                // Channel gone inside the block: the first line's code and text stay.
                copy_text(reply->result, sizeof reply->result, "-1");
                reply->status = AGI_STATUS_END_OF_INPUT;
                return -1;
            }
            if (strtol(more, nullptr, 10) == reply->code) break;
        }
    }
    return atoi(reply->result);
}

// ---- Channel variables ----

int AGITool_set_variable(AGIChannel* chan, AGIReply* reply, const char* name, const char* value) {
    return AGITool_sendcmd(chan, reply, "SET VARIABLE %s \"%s\"\n", name, value);
}

int AGITool_get_variable(AGIChannel* chan, AGIReply* reply, const char* name) {
    return AGITool_sendcmd(chan, reply, "GET VARIABLE %s\n", name);
}

int AGITool_get_variable2(AGIChannel* chan, AGIReply* reply, const char* name, char* dest, int size) {
    int res = AGITool_sendcmd(chan, reply, "GET VARIABLE %s\n", name);
    if (dest && size > 0) {
        strncpy(dest, reply->data, static_cast<size_t>(size));
        dest[size - 1] = '\0';
    }
    return res;
}

// ---- The rest of the command set ----

int AGITool_answer(AGIChannel* chan, AGIReply* reply) { return AGITool_sendcmd(chan, reply, "ANSWER\n"); }

int AGITool_autohangup(AGIChannel* chan, AGIReply* reply, int seconds) {
    return AGITool_sendcmd(chan, reply, "SET AUTOHANGUP %d\n", seconds);
}

int AGITool_exec(AGIChannel* chan, AGIReply* reply, const char* app, const char* options) {
    return AGITool_sendcmd(chan, reply, "EXEC %s %s\n", app, options);
}

int AGITool_get_data(AGIChannel* chan, AGIReply* reply, const char* file, int timeout_ms, int max_digits) {
    return AGITool_sendcmd(chan, reply, "GET DATA %s %d %d\n", file, timeout_ms, max_digits);
}

int AGITool_hangup(AGIChannel* chan, AGIReply* reply, const char* channel_name) {
    return AGITool_sendcmd(chan, reply, "HANGUP %s\n", channel_name);
}

int AGITool_receive_char(AGIChannel* chan, AGIReply* reply, int timeout_ms) {
    return AGITool_sendcmd(chan, reply, "RECEIVE CHAR %d\n", timeout_ms);
}

int AGITool_say_digits(AGIChannel* chan, AGIReply* reply, const char* digits, const char* escape) {
    return AGITool_sendcmd(chan, reply, "SAY DIGITS %s \"%s\"\n", digits, escape);
}

int AGITool_say_phonetic(AGIChannel* chan, AGIReply* reply, const char* text, const char* escape) {
    return AGITool_sendcmd(chan, reply, "SAY PHONETIC %s \"%s\"\n", text, escape);
}

int AGITool_say_number(AGIChannel* chan, AGIReply* reply, int number, const char* escape) {
    return AGITool_sendcmd(chan, reply, "SAY NUMBER %d \"%s\"\n", number, escape);
}

int AGITool_say_time(AGIChannel* chan, AGIReply* reply, int time, const char* escape) {
    return AGITool_sendcmd(chan, reply, "SAY TIME %d \"%s\"\n", time, escape);
}

int AGITool_send_image(AGIChannel* chan, AGIReply* reply, const char* image) {
    return AGITool_sendcmd(chan, reply, "SEND IMAGE %s\n", image);
}

int AGITool_send_text(AGIChannel* chan, AGIReply* reply, const char* text) {
    return AGITool_sendcmd(chan, reply, "SEND TEXT \"%s\"\n", text);
}

int AGITool_set_callerid(AGIChannel* chan, AGIReply* reply, const char* number) {
    return AGITool_sendcmd(chan, reply, "SET CALLERID %s\n", number);
}

int AGITool_set_context(AGIChannel* chan, AGIReply* reply, const char* context) {
    return AGITool_sendcmd(chan, reply, "SET CONTEXT %s\n", context);
}

int AGITool_set_extension(AGIChannel* chan, AGIReply* reply, const char* extension) {
    return AGITool_sendcmd(chan, reply, "SET EXTENSION %s\n", extension);
}

int AGITool_set_priority(AGIChannel* chan, AGIReply* reply, int priority) {
    return AGITool_sendcmd(chan, reply, "SET PRIORITY %d\n", priority);
}

int AGITool_stream_file(AGIChannel* chan, AGIReply* reply, const char* file, const char* escape, int offset) {
    return AGITool_sendcmd(chan, reply, "STREAM FILE %s \"%s\" %d\n", file, escape, offset);
}

int AGITool_tdd_mode(AGIChannel* chan, AGIReply* reply, const char* mode) {
    return AGITool_sendcmd(chan, reply, "TDD MODE %s\n", mode);
}

int AGITool_verbose(AGIChannel* chan, AGIReply* reply, const char* message, int level) {
    return AGITool_sendcmd(chan, reply, "VERBOSE \"%s\" %d\n", message, level);
}

int AGITool_wait_for_digit(AGIChannel* chan, AGIReply* reply, int timeout_ms) {
    return AGITool_sendcmd(chan, reply, "WAIT FOR DIGIT %d\n", timeout_ms);
}

int AGITool_database_put(AGIChannel* chan, AGIReply* reply, const char* family, const char* key,
                         const char* value) {
    return AGITool_sendcmd(chan, reply, "DATABASE PUT \"%s\" \"%s\" \"%s\"\n", family, key, value);
}

int AGITool_database_get(AGIChannel* chan, AGIReply* reply, const char* family, const char* key) {
    return AGITool_sendcmd(chan, reply, "DATABASE GET \"%s\" \"%s\"\n", family, key);
}

int AGITool_database_del(AGIChannel* chan, AGIReply* reply, const char* family, const char* key) {
    return AGITool_sendcmd(chan, reply, "DATABASE DEL \"%s\" \"%s\"\n", family, key);
}

int AGITool_noop(AGIChannel* chan, AGIReply* reply) { return AGITool_sendcmd(chan, reply, "NOOP\n"); }

int AGITool_set_music(AGIChannel* chan, AGIReply* reply, int on, const char* music_class) {
    return AGITool_sendcmd(chan, reply, "SET MUSIC %s %s\n", on ? "ON" : "OFF", music_class);
}

// ---- Commands with logic of their own ----

int AGITool_channel_status(AGIChannel* chan, AGIReply* reply, const char* channel_name) {
    static const char* const words[] = {
        "Channel is down and available",
        "Channel is down, but reserved",
        "Channel is off hook",
        "Digits (or equivalent) have been dialed",
        "Line is ringing",
        "Remote end is ringing",
        "Line is up",
        "Line is busy",
        "Digits (or equivalent) have been dialed while offhook",
        "Channel has detected an incoming call and is waiting for ring",
    };
    AGITool_sendcmd(chan, reply, "CHANNEL STATUS %s\n", channel_name);
    // The status comes from the parsed result, not from sendcmd's value: a
    // line that could not be written makes sendcmd return 0, which would
    // read as "down and available".
    int status = atoi(reply->result);
    if (status == -1) {
        snprintf(reply->data, sizeof reply->data, "There is no channel that matches %s", channel_name);
    } else if (status >= 0 && status <= 9) {
        snprintf(reply->data, sizeof reply->data, "%s", words[status]);
    } else {
        snprintf(reply->data, sizeof reply->data, "Unknown result: %s", reply->result);
    }
    return status;
}

namespace {

// Appends to a line buffer, never letting the text grow past `limit`
// characters (a longer piece is cut).
void append_cut(char* buf, size_t limit, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append_cut(char* buf, size_t limit, const char* fmt, ...) {
    size_t len = strlen(buf);
    if (len >= limit) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + len, limit - len + 1, fmt, ap);
    va_end(ap);
}

}  // namespace

int AGITool_record_file(AGIChannel* chan, AGIReply* reply, const char* file, const char* format,
                        const char* escape, int timeout, int beep, int silence, int offset) {
    char line[256];
    const size_t limit = 254;  // leaves room for the newline and the terminator
    line[0] = '\0';
    append_cut(line, limit, "RECORD FILE %s %s \"%s\" %d", file, format, escape, timeout);
    if (offset > 0) append_cut(line, limit, " %d", offset);
    if (beep) append_cut(line, limit, " BEEP");
    if (silence > 0) append_cut(line, limit, " s=%d", silence);
    size_t len = strlen(line);
    line[len] = '\n';
    line[len + 1] = '\0';
    // Sent as data, not as a format: a '%' in the file name is part of it.
    return AGITool_sendcmd(chan, reply, "%s", line);
}

int AGITool_database_deltree(AGIChannel* chan, AGIReply* reply, const char* family, const char* keytree) {
    if (keytree && keytree[0] != '\0') {
        return AGITool_sendcmd(chan, reply, "DATABASE DELTREE \"%s\" \"%s\"\n", family, keytree);
    }
    return AGITool_sendcmd(chan, reply, "DATABASE DELTREE \"%s\"\n", family);
}

int AGITool_exec_goto(AGIChannel* chan, AGIReply* reply, const char* context, const char* extension,
                      const char* priority) {
    char target[256];
    target[0] = '\0';
    append_cut(target, 254, "%s|%s|%s", context ? context : "", extension ? extension : "", priority);
    const char* start = target;
    while (*start == '|') ++start;  // Goto takes the missing leading parts from the channel
    return AGITool_exec(chan, reply, "Goto", start);
}

int AGITool_exec_absolutetimeout(AGIChannel* chan, AGIReply* reply, int seconds) {
    char text[32];
    snprintf(text, 30, "%d", seconds);
    return AGITool_exec(chan, reply, "AbsoluteTimeout", text);
}

int AGITool_exec_setlanguage(AGIChannel* chan, AGIReply* reply, const char* language) {
    return AGITool_exec(chan, reply, "SetLanguage", language ? language : "en");
}

int AGITool_exec_dial(AGIChannel* chan, AGIReply* reply, const char* tech, const char* resource,
                      const char* peer, int ring_timeout, int limit_ms) {
    return AGITool_sendcmd(chan, reply, "EXEC Dial %s/%s@%s|%d|L(%d:80000:20000)\n", tech, resource, peer,
                           ring_timeout, limit_ms);
}

// ---- Text to speech ----

namespace {

// Appends `piece` to buf as one shell word: as it is when every character
// is harmless to the shell, otherwise in single quotes ('\'' for a quote
// inside). Returns false when it does not fit.
bool append_shell_word(char* buf, size_t size, const char* piece) {
    static const char safe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/+-:,@%";
    size_t len = strlen(buf);
    bool plain = piece[0] != '\0' && piece[strspn(piece, safe)] == '\0';
    std::string_view out;
    char quoted[2048];
    if (plain) {
        out = piece;
    } else {
        size_t q = 0;
        quoted[q++] = '\'';
        for (const char* p = piece; *p; ++p) {
            const char* part = *p == '\'' ? "'\\''" : nullptr;
            size_t n = part ? 4 : 1;
            if (q + n + 1 >= sizeof quoted) return false;
            if (part) {
                memcpy(quoted + q, part, n);
            } else {
                quoted[q] = *p;
            }
            q += n;
        }
        quoted[q++] = '\'';
        out = std::string_view(quoted, q);
    }
    if (len + out.size() >= size) return false;
    memcpy(buf + len, out.data(), out.size());
    buf[len + out.size()] = '\0';
    return true;
}

}  // namespace

int AGITool_SpeechCommand(char* buf, size_t size, const char* program, int rate, const char* base) {
    if (size == 0) return -1;
    buf[0] = '\0';
    char rate_part[32];
    snprintf(rate_part, sizeof rate_part, " -F %d -o ", rate);
    if (!append_shell_word(buf, size, program)) return -1;
    size_t len = strlen(buf);
    if (len + strlen(rate_part) >= size) return -1;
    memcpy(buf + len, rate_part, strlen(rate_part) + 1);
    if (!append_shell_word(buf, size, base)) return -1;
    len = strlen(buf);
    if (len + 4 >= size) return -1;
    memcpy(buf + len, ".wav", 5);
    return 0;
}

int AGITool_text2wav(AGIChannel* chan, AGIReply* reply, const char* text, const char* escape, int rate) {
    if (!text || text[0] == '\0') return 1;
    if (rate <= 0) rate = 8000;

    // The name must fit whole: a cut name could be shared by two calls.
    char base[1024];
    int n = snprintf(base, sizeof base, "%s%ctxt2wav_%s", AGITool_ListGetVal(chan->settings, "tmpdir"), '/',
                     AGITool_ListGetVal(chan->env, "agi_uniqueid"));
    if (n < 0 || static_cast<size_t>(n) + 4 >= sizeof base) return -1;

    char cmd[2048];
    if (AGITool_SpeechCommand(cmd, sizeof cmd, AGITool_ListGetVal(chan->settings, "festival_text2wave"), rate,
                              base) != 0) {
        return -1;
    }

    // The speech program inherits our standard output, which is the AGI
    // channel: anything it printed there would reach Asterisk as commands.
    fflush(stdout);
    int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 0);  // the program must not get the channel this way either
    if (saved_out >= 0) {
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) {
            dup2(devnull, 1);
            close(devnull);
        }
    }
    // A program that ends before reading all of the text must not take us
    // down with SIGPIPE.
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old_pipe);

    FILE* speech = popen(cmd, "w");
    if (saved_out >= 0) {
        dup2(saved_out, 1);
        close(saved_out);
    }
    if (speech) {
        fputs(text, speech);
        pclose(speech);
    }
    sigaction(SIGPIPE, &old_pipe, nullptr);
    if (!speech) return -1;

    int res = AGITool_stream_file(chan, reply, base, escape, 0);

    char wav[sizeof base];
    memcpy(wav, base, static_cast<size_t>(n));
    memcpy(wav + n, ".wav", 5);  // fits: checked when the name was made
    if (FileExists(wav)) unlink(wav);
    return res;
}

// ---- Utilities ----

int strim(char* s) {
    if (!s) return 0;
    int i = static_cast<int>(strlen(s)) - 1;
    // The first character is never examined.
    while (i > 0 && strchr(" \t\n\v\f\r", s[i]) && s[i] != '\0') {
        s[i] = '\0';
        --i;
    }
    return i;
}

int FileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}
