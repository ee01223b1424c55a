// AGI channel: environment block, name/value lists, the command/reply
// exchange and the channel-variable commands.
#include "agitool.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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
}

// The text part of a trimmed reply line: everything from its fifth
// character, empty when the line is shorter than four characters.
const char* text_part(const char* line) {
    return strlen(line) >= 4 ? line + 4 : "";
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

    char line[1024];
    while (fgets(line, sizeof line, in)) {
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

    chan->settings = AGITool_ListAddItem(chan->settings, "tmpdir", "/tmp/");
    chan->settings = AGITool_ListAddItem(chan->settings, "festival_text2wave", "text2wave");
    chan->settings = AGITool_ListAddItem(chan->settings, "cepstral_swift", "swift");
    return 0;
}

int AGITool_Init(AGIChannel* chan) {
    return AGITool_InitStreams(chan, stdin, stdout);
}

void AGITool_Destroy(AGIChannel* chan) {
    AGITool_ListDestroy(chan->env);
    AGITool_ListDestroy(chan->settings);
}

// ---- Replies ----

int AGITool_ParseReply(AGIReply* reply, const char* raw_line, int* continued) {
    copy_text(reply->raw, sizeof reply->raw, raw_line);

    char line[4096];
    copy_text(line, sizeof line, raw_line);
    strim(line);

    reply->code = static_cast<int32_t>(strtol(line, nullptr, 10));
    const char* text = text_part(line);
    if (continued) *continued = (strlen(line) >= 4 && line[3] == '-') ? 1 : 0;

    if (reply->code != 200) {
        copy_text(reply->data, sizeof reply->data, text);
        return reply->code;
    }

    if (const char* r = strstr(text, "result=")) {
        copy_text(reply->result, sizeof reply->result, r + 7);
        if (char* blank = strchr(reply->result, ' ')) *blank = '\0';
    }
    if (const char* e = strstr(text, "endpos=")) {
        reply->endpos = static_cast<int32_t>(strtoul(e + 7, nullptr, 10));
    }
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

int AGITool_sendcmd(AGIChannel* chan, AGIReply* reply, const char* fmt, ...) {
    reset_reply(reply);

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

    char line[4096];
    int reads = 0;
    for (;;) {
        if (!fgets(line, sizeof line, chan->in)) return -1;
        if (line[0] != '\0') break;
        if (++reads >= 5) return 0;
    }

    int continued = 0;
    AGITool_ParseReply(reply, line, &continued);
    if (continued) {
        // Skip the usage lines up to the closing line with the same code.
        char more[2048];
        for (;;) {
            if (!fgets(more, sizeof more, chan->in)) {
                // Channel gone inside the block: report it like an error reply.
                char trimmed[4096];
                copy_text(trimmed, sizeof trimmed, line);
                strim(trimmed);
                copy_text(reply->data, sizeof reply->data, text_part(trimmed));
                copy_text(reply->result, sizeof reply->result, "-1");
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
