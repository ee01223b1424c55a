#include "fastagi.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "callrouter.h"
#include "client_start.h"
#include "monotonic_clock.h"

namespace {

// ---- Database connections kept between calls ----

// At most this many idle connections are kept; more are closed.
constexpr size_t kIdleConnectionsMax = 32;

std::mutex idle_mutex;
std::vector<MYSQL*> idle_connections;

// An idle connection has nothing to read. When there is something, the
// server has closed it (restarted, killed it, its idle timeout) and it is
// of no further use.
bool still_open(MYSQL* handle) {
    const int fd = static_cast<int>(mysql_get_socket(handle));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

MYSQL* take_idle_connection() {
    for (;;) {
        MYSQL* handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(idle_mutex);
            if (idle_connections.empty()) return nullptr;
            handle = idle_connections.back();
            idle_connections.pop_back();
        }
        if (still_open(handle)) return handle;
        mysql_close(handle);
    }
}

void keep_idle_connection(MYSQL* handle) {
    {
        std::lock_guard<std::mutex> lock(idle_mutex);
        if (idle_connections.size() < kIdleConnectionsMax) {
            idle_connections.push_back(handle);
            return;
        }
    }
    mysql_close(handle);
}

void close_idle_connections() {
    std::lock_guard<std::mutex> lock(idle_mutex);
    for (MYSQL* handle : idle_connections) mysql_close(handle);
    idle_connections.clear();
}

// Gives the call its connection in `conn`: an idle one, or a new one. A
// server that refuses connections or whose socket is missing is being
// restarted, most likely: connecting is tried again until the connect
// timeout of a single attempt has passed, so a restart within it loses no
// call. Returns a DbOpenStatus, as db_open.
int open_for_call() {
    conn = take_idle_connection();
    if (conn) return DB_OPEN_OK;
    return db_open_waiting(DB_CONNECT_TIMEOUT);
}

// ---- Calls ----

// One call's connection to Asterisk. `fd` is -1 once the call has closed
// it, so that the watch in the main loop never shuts down a descriptor
// that has been given to another connection meanwhile.
struct Call {
    int fd;
    double started;
    std::thread thread;
    std::atomic<bool> block_read{false};  // the environment block has come
    std::atomic<bool> done{false};
};

std::mutex calls_mutex;

// Whether the request names our script (agi://host/callrouter,...).
bool request_is_ours(const AGIChannel& chan) {
    const char* script = AGITool_ListGetVal(chan.env, "agi_network_script");
    if (strcmp(script, "callrouter") == 0) return true;
    fprintf(stderr, "callrouter: FastAGI: request \"%s\" names no script callrouter; nothing done\n",
            AGITool_ListGetVal(chan.env, "agi_request"));
    return false;
}

void serve_call(Call* call) {
    const int fd = call->fd;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const int out_fd = dup(fd);
    FILE* in = fdopen(fd, "r");
    FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (!in || !out) {
        fprintf(stderr, "callrouter: FastAGI: cannot serve a call: %s\n", strerror(errno));
    } else {
        // The time zone may have changed since the last call.
        tzset();
        agi_hung_up = 0;
        memset(&agi_reply, 0, sizeof agi_reply);
        AGITool_InitStreams(&agi_chan, in, out);
        call->block_read = true;
        if (request_is_ours(agi_chan)) {
            db_clear_lost();
            db_reconnect_when_gone(true);
            const int opened = open_for_call();
            run_step(opened, AGITool_ListGetVal(agi_chan.env, "agi_arg_1"),
                     AGITool_ListGetVal(agi_chan.env, "agi_arg_2"),
                     AGITool_ListGetVal(agi_chan.env, "agi_arg_3"));
            if (opened == DB_OPEN_OK && !db_lost()) {
                keep_idle_connection(conn);
                conn = nullptr;
            } else {
                db_close();
            }
        }
        AGITool_Destroy(&agi_chan);
    }

    {
        std::lock_guard<std::mutex> lock(calls_mutex);
        call->fd = -1;
    }
    if (in) {
        fclose(in);
    } else {
        close(fd);
    }
    if (out) {
        fclose(out);
    } else if (out_fd >= 0) {
        close(out_fd);
    }
    mysql_thread_end();
    call->done = true;
}

// Cuts off every call that has held its connection for longer than
// `seconds`, or `block_seconds` without its environment block: its reads
// and writes fail from then on, so it ends at once.
void cut_off_calls(std::list<Call>& calls, double seconds, double block_seconds) {
    const double now = monotonic_seconds();
    std::lock_guard<std::mutex> lock(calls_mutex);
    for (Call& call : calls) {
        const double held = now - call.started;
        if (call.fd >= 0 && (held > seconds || (!call.block_read && held > block_seconds))) {
            shutdown(call.fd, SHUT_RDWR);
        }
    }
}

// Joins the threads of the calls that have ended.
void reap_calls(std::list<Call>& calls) {
    for (auto it = calls.begin(); it != calls.end();) {
        if (it->done) {
            it->thread.join();
            it = calls.erase(it);
        } else {
            ++it;
        }
    }
}

std::string address_text(const sockaddr_storage& sa) {
    char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
    getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return sa.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// Opens the listening socket; -1 (said on standard error) when it cannot.
int listen_on(const ListenAddress& where) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found);
    if (gai != 0) {
        fprintf(stderr, "callrouter: FastAGI: address %s: %s\n", where.host.c_str(), gai_strerror(gai));
        return -1;
    }
    int fd = -1;
    int err = 0;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 128) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        fprintf(stderr, "callrouter: FastAGI: cannot listen on %s:%s: %s\n", where.host.c_str(),
                where.port.c_str(), strerror(err));
    }
    return fd;
}

}  // namespace

bool parse_listen_address(const std::string& text, ListenAddress& out, std::string& error) {
    std::string host = "127.0.0.1";
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos || close == 1) {
            error = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (text.find(':') != std::string::npos) {
        const size_t colon = text.rfind(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.empty() || host.find(':') != std::string::npos) {
            error =
                host.empty() ? "no address before the colon" : "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
        error = "the port is a number from 0 to 65535";
        return false;
    }
    out.host = host;
    out.port = port;
    return true;
}

int serve_fastagi(const char* address) {
    ListenAddress where;
    std::string error;
    if (!parse_listen_address(address, where, error)) {
        fprintf(stderr, "callrouter: --fastagi %s: %s\n", address, error.c_str());
        return 2;
    }

    // SIGTERM and SIGINT end the server; they are taken through a
    // descriptor in the main loop, so no call's thread ever sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    const int listen_fd = listen_on(where);
    if (listen_fd < 0 || signal_fd < 0) {
        if (signal_fd < 0) fprintf(stderr, "callrouter: FastAGI: %s\n", strerror(errno));
        if (listen_fd >= 0) close(listen_fd);
        return 2;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    fprintf(stderr, "callrouter: FastAGI server on %s\n", address_text(bound).c_str());

    // The client library is set up before any call's thread uses it, and
    // the first connection made, so that the first call does not wait for
    // it. A database that is not there yet is no reason not to serve:
    // each call connects when it needs to.
    client_start();
    mysql_library_init(0, nullptr, nullptr);
    if (db_open() == DB_OPEN_OK) {
        keep_idle_connection(conn);
        conn = nullptr;
    } else {
        fprintf(stderr, "callrouter: FastAGI: no connection to the database yet: %s\n",
                db_open_error(DB_OPEN_NO_CONNECTION));
        db_close();
    }

    std::list<Call> calls;
    bool stopping = false;
    while (!stopping) {
        reap_calls(calls);
        cut_off_calls(calls, FASTAGI_CALL_SECONDS, FASTAGI_BLOCK_SECONDS);
        const bool room = calls.size() < static_cast<size_t>(FASTAGI_MAX_CALLS);
        pollfd p[2] = {{signal_fd, POLLIN, 0}, {listen_fd, static_cast<short>(room ? POLLIN : 0), 0}};
        const int ready = poll(p, 2, room ? 1000 : 20);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "callrouter: FastAGI: %s\n", strerror(errno));
            break;
        }
        if (p[0].revents & POLLIN) {
            stopping = true;
            break;
        }
        if (!(p[1].revents & POLLIN)) continue;
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: say so and give the calls in
                // progress time to end, instead of spinning on the queue.
                fprintf(stderr, "callrouter: FastAGI: cannot take a call: %s\n", strerror(errno));
                usleep(100 * 1000);
            }
            continue;
        }
        calls.emplace_back();
        Call& call = calls.back();
        call.fd = fd;
        call.started = monotonic_seconds();
        try {
            call.thread = std::thread(serve_call, &call);
        } catch (const std::exception& e) {
            fprintf(stderr, "callrouter: FastAGI: cannot take a call: %s\n", e.what());
            close(fd);
            calls.pop_back();
        }
    }

    // Stopping: no new calls; those in progress get a few seconds to end
    // by themselves, then are cut off.
    close(listen_fd);
    const double cut_off_at = monotonic_seconds() + 5;
    while (!calls.empty()) {
        reap_calls(calls);
        if (monotonic_seconds() > cut_off_at) cut_off_calls(calls, 0, 0);
        usleep(10 * 1000);
    }
    close_idle_connections();
    close(signal_fd);
    mysql_library_end();
    fputs("callrouter: FastAGI server stopped\n", stderr);
    return 0;
}
