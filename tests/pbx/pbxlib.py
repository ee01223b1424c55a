"""A private Asterisk, SIPp endpoints and the test database, for calls
through the real PBX.

Everything runs on 127.0.0.1 with ports picked free at start; every
process started here is ended by its id, and every file lives in one
temporary folder that is removed at the end.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

def modules(tech):
    """What the example dialplan and the generated configuration need, as
    scripts/asterisk builds them; with autoload off, nothing else loads."""
    version = "20" if tech == "SIP" else "22"
    out = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "asterisk"), "--modules", version],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    return out.split()


class Failure(Exception):
    pass


def free_udp_port(exclude=()):
    """A UDP port on 127.0.0.1 that nobody holds right now, outside the
    RTP range of the generated rtp.conf."""
    for _ in range(200):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port < 20000 or port > 60000 or port in exclude:
            continue
        return port
    raise Failure("no free UDP port on 127.0.0.1")


def wait_for(what, check, timeout, interval=0.1):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out after %gs waiting for %s" % (timeout, what))
        time.sleep(interval)


class Database:
    """The private test server of the run, through the mariadb client."""

    def __init__(self, socket_path):
        self.socket = socket_path
        self.client = shutil.which("mariadb") or shutil.which("mysql")

    def run(self, sql):
        p = subprocess.run(
            [self.client, "--no-defaults", "--socket=" + self.socket, "-uroot", "-pmivrak",
             "--default-character-set=utf8mb4", "-N", "-B", "vemo"],
            input=sql.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if p.returncode != 0:
            raise Failure("SQL failed: %s\n%s" % (p.stderr.decode(errors="replace"), sql[:500]))
        return p.stdout.decode("utf-8", errors="replace")

    def rows(self, sql):
        """Rows as lists of texts (NULL as None)."""
        out = []
        for line in self.run(sql).splitlines():
            out.append([None if v == "NULL" else v for v in line.split("\t")])
        return out

    def reset(self):
        self.run("".join("TRUNCATE %s;" % t for t in (
            "apartments", "call_routings", "calls", "door_modules", "network_settings",
            "pstn_line", "sip_accounts", "templates")))

    def load(self, path):
        with open(path, encoding="utf-8") as f:
            self.run(f.read())


class Pbx:
    """One private Asterisk: its own asterisk.conf with every directory in
    `work`, modules loaded by name, SIP on 127.0.0.1:`sip_port`."""

    def __init__(self, prefix, tech, work, sip_port, db_socket, build_dir, fastagi=False):
        self.fastagi = fastagi
        self.fastagi_proc = None
        self.fastagi_port = None
        self.prefix = prefix
        self.tech = tech
        self.work = work
        self.sip_port = sip_port
        self.db_socket = db_socket
        self.build_dir = build_dir
        self.proc = None
        self.etc = os.path.join(work, "etc")
        self.conf = os.path.join(self.etc, "asterisk.conf")
        self.binary = os.path.join(prefix, "sbin", "asterisk")
        self.log = os.path.join(work, "log", "full")

    def write_config(self):
        for d in ("etc", "lib", "agi-bin", "spool", "run", "log", "cache"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        w = self.work
        with open(self.conf, "w") as f:
            f.write("[directories]\n")
            for key, path in (("astcachedir", w + "/cache"), ("astetcdir", self.etc),
                              ("astmoddir", self.prefix + "/lib/asterisk/modules"),
                              ("astvarlibdir", w + "/lib"), ("astdbdir", w + "/lib"),
                              ("astkeydir", w + "/lib"), ("astdatadir", w + "/lib"),
                              ("astagidir", w + "/agi-bin"), ("astspooldir", w + "/spool"),
                              ("astrundir", w + "/run"), ("astlogdir", w + "/log"),
                              ("astsbindir", self.prefix + "/sbin")):
                f.write("%s => %s\n" % (key, path))
            # A fixed entity id: in a network namespace without Ethernet the
            # instance would complain that it cannot derive one.
            f.write("[options]\nverbose = 3\ndebug = 0\nhideconnect = yes\nentityid = 02:00:00:00:00:01\n")
        with open(os.path.join(self.etc, "modules.conf"), "w") as f:
            f.write("[modules]\nautoload = no\n")
            for m in modules(self.tech):
                f.write("load => %s.so\n" % m)
        with open(os.path.join(self.etc, "logger.conf"), "w") as f:
            f.write("[general]\n[logfiles]\nfull => notice,warning,error,verbose(4)\n")
        # The example dialplan as it is shipped.
        shutil.copy(os.path.join(SOURCE, "examples", "asterisk", "extensions.conf"),
                    os.path.join(self.etc, "extensions.conf"))
        if self.fastagi:
            # The example's other form: callrouter's FastAGI server.
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            self.fastagi_port = s.getsockname()[1]
            s.close()
            path = os.path.join(self.etc, "extensions.conf")
            with open(path) as f:
                text = f.read()
            if "\nVEMO_AGI=callrouter\n" not in text:
                raise Failure("the example dialplan has no line VEMO_AGI=callrouter")
            text = text.replace("\nVEMO_AGI=callrouter\n",
                                "\nVEMO_AGI=agi://127.0.0.1:%d/callrouter\n" % self.fastagi_port)
            with open(path, "w") as f:
                f.write(text)
        # Installed as on the appliance: AGI() finds it by its bare name.
        os.symlink(os.path.join(self.build_dir, "callrouter", "callrouter"),
                   os.path.join(w, "agi-bin", "callrouter"))
        # Until sipconfgen writes the real files: SIP on loopback only, so
        # that the channel driver loads and its reload has something to
        # replace.
        if self.tech == "SIP":
            with open(os.path.join(self.etc, "sip.conf"), "w") as f:
                f.write("[general]\nudpbindaddr=127.0.0.1:%d\ntransport=udp\n" % self.sip_port)
        else:
            with open(os.path.join(self.etc, "pjsip.conf"), "w") as f:
                f.write("; replaced by sipconfgen\n")
        with open(os.path.join(self.etc, "rtp.conf"), "w") as f:
            f.write("[general]\nrtpstart=10000\nrtpend=10200\n")

    def start(self):
        self.write_config()
        env = dict(os.environ)
        # The programs that AGI() starts inherit this.
        env["MYSQL_UNIX_PORT"] = self.db_socket
        if self.fastagi:
            self.start_fastagi(env)
        out = open(os.path.join(self.work, "log", "stdout"), "wb")
        self.proc = subprocess.Popen(
            [self.binary, "-f", "-n", "-C", self.conf], stdin=subprocess.DEVNULL,
            stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        out.close()
        ctl = os.path.join(self.work, "run", "asterisk.ctl")
        try:
            wait_for("Asterisk's console socket", lambda: os.path.exists(ctl) or self.proc.poll() is not None, 60)
            self.rx("core waitfullybooted", timeout=60)
        except Failure:
            self.stop()
            raise

    def start_fastagi(self, env):
        """callrouter --fastagi on the port the dialplan names; what it says
        goes to log/fastagi."""
        log = os.path.join(self.work, "log", "fastagi")
        out = open(log, "wb")
        self.fastagi_proc = subprocess.Popen(
            [os.path.join(self.build_dir, "callrouter", "callrouter"), "--fastagi",
             "127.0.0.1:%d" % self.fastagi_port], stdin=subprocess.DEVNULL, stdout=out,
            stderr=subprocess.STDOUT, env=env, start_new_session=True)
        out.close()

        def listening():
            with open(log, errors="replace") as f:
                return "FastAGI server on" in f.read() or self.fastagi_proc.poll() is not None
        wait_for("callrouter's FastAGI server", listening, 20)
        if self.fastagi_proc.poll() is not None:
            raise Failure("callrouter --fastagi exited:\n" + self.agi_stderr())

    def agi_stderr(self):
        """What callrouter said on its standard error: through Asterisk's
        own, or the FastAGI server's."""
        text = ""
        for name in ("stdout", "fastagi"):
            try:
                with open(os.path.join(self.work, "log", name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def rx(self, command, timeout=20):
        p = subprocess.run([self.binary, "-C", self.conf, "-rx", command],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        text = p.stdout.decode(errors="replace")
        if p.returncode != 0 or "Unable to connect" in text:
            if self.proc and self.proc.poll() is not None:
                raise Failure("Asterisk exited (%s); log:\n%s" % (self.proc.returncode, self.log_tail()))
            raise Failure("asterisk -rx '%s' failed: %s" % (command, text))
        return text

    def log_tail(self, lines=60):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            try:
                with open(os.path.join(self.work, "log", "stdout"), errors="replace") as f:
                    return f.read()[-4000:]
            except OSError:
                return "(no log)"

    def stop(self):
        if self.fastagi_proc and self.fastagi_proc.poll() is None:
            self.fastagi_proc.send_signal(signal.SIGTERM)
            try:
                self.fastagi_proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.fastagi_proc.kill()
                self.fastagi_proc.wait()
        if not self.proc or self.proc.poll() is not None:
            return
        try:
            subprocess.run([self.binary, "-C", self.conf, "-rx", "core stop now"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        except subprocess.TimeoutExpired:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def standin_script(self):
        """What /usr/sbin/asterisk is inside sipconfgen's mount namespace:
        the real console of this instance."""
        path = os.path.join(self.work, "asterisk-standin")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec '%s' -C '%s' \"$@\"\n" % (self.binary, self.conf))
        os.chmod(path, 0o755)
        return path


def run_sipconfgen(build_dir, standin, db_socket):
    """Runs the real sipconfgen; its '/usr/sbin/asterisk -rx ...' reaches
    the stand-in through a private mount namespace."""
    env = dict(os.environ)
    env["MYSQL_UNIX_PORT"] = db_socket
    p = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs tmpfs /usr/sbin && cp "$0" /usr/sbin/asterisk && exec "$1"',
         standin, os.path.join(build_dir, "sipconfgen", "sipconfgen")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=60)
    return p.returncode, p.stdout.decode(errors="replace")


class Sipp:
    """One SIPp process playing one device."""

    def __init__(self, work, name, scenario, port, args, keys=None):
        self.name = name
        self.port = port
        self.trace = os.path.join(work, "sipp-%s.log" % name)
        self.errors = os.path.join(work, "sipp-%s.err" % name)
        self.screen = os.path.join(work, "sipp-%s.screen" % name)
        self.stderr = os.path.join(work, "sipp-%s.stderr" % name)
        cmd = [shutil.which("sipp"), "-sf", os.path.join(HERE, "sipp", scenario),
               "-i", "127.0.0.1", "-p", str(port), "-ci", "127.0.0.1", "-cp", str(free_udp_port()),
               "-mi", "127.0.0.1", "-nostdin", "-trace_msg", "-message_file", self.trace,
               "-trace_err", "-error_file", self.errors, "-trace_screen", "-screen_file", self.screen]
        for k, v in (keys or {}).items():
            cmd += ["-key", k, v]
        cmd += args
        with open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, start_new_session=True)

    def wait(self, timeout):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("SIPp %s did not finish within %gs\n%s" % (self.name, timeout, self.report()))
        return self.proc.returncode

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def trace_entries(self):
        """Every SIP message this endpoint sent or received, from its trace
        in order: [(time stamp, sent, start line, whole text)]."""
        try:
            with open(self.trace, errors="replace") as f:
                text = f.read()
        except OSError:
            return []
        out = []
        for block in re.split(r"\n(?=-{10,} \d)", text):
            m = re.match(r"-{10,} (\S+ \S+)\nUDP message (sent|received)[^\n]*\n\n?(.*)", block, re.S)
            if m:
                body = m.group(3).strip("\n")
                out.append((m.group(1), m.group(2) == "sent", body.split("\n", 1)[0].strip(), body))
        return out

    def messages(self):
        """The SIP messages this endpoint received: [(start line, text)]."""
        return [(first, body) for _, sent, first, body in self.trace_entries() if not sent]

    def received(self, method_or_code):
        """Received requests of a method, or responses of a code."""
        res = []
        for first, body in self.messages():
            if first.startswith("SIP/2.0 "):
                if first.split()[1] == str(method_or_code):
                    res.append(body)
            elif first.split(" ", 1)[0] == method_or_code:
                res.append(body)
        return res

    def report(self):
        parts = []
        for label, path in (("stderr", self.stderr), ("errors", self.errors), ("screen", self.screen),
                            ("messages", self.trace)):
            try:
                with open(path, errors="replace") as f:
                    text = f.read()
                parts.append("--- SIPp %s %s:\n%s" % (self.name, label, text[-3000:]))
            except OSError:
                pass
        return "\n".join(parts)


def port_in_use(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


class Device:
    """A registered SIP account, played by SIPp on its own port: one
    process registers it, later processes answer its calls."""

    def __init__(self, work, user, password):
        self.work = work
        self.user = user
        self.password = password
        self.port = None
        self.proc = None

    def register(self, pbx_port, taken):
        self.port = free_udp_port(exclude=taken)
        taken.add(self.port)
        reg = Sipp(self.work, self.user + "-register", "register.xml", self.port,
                   ["-s", self.user, "-au", self.user, "-ap", self.password, "-m", "1",
                    "-recv_timeout", "10000", "127.0.0.1:%d" % pbx_port])
        if reg.wait(30) != 0:
            raise Failure("%s did not register\n%s" % (self.user, reg.report()))

    def serve(self, behaviour, label):
        """Answers every call from now on as `behaviour` (answer, busy,
        noanswer); the trace starts empty."""
        self.stop()
        for attempt in range(3):
            wait_for("port %d to be free" % self.port, lambda: not port_in_use(self.port), 10)
            self.proc = Sipp(self.work, "%s-%s" % (self.user, label), behaviour + ".xml", self.port,
                             ["-s", self.user, "-aa"])
            wait_for("SIPp of %s on port %d" % (self.user, self.port),
                     lambda: port_in_use(self.port) or not self.proc.running(), 10)
            if self.proc.running():
                return
            # SIPp picks its media ports itself; another one starting at the
            # same moment may have taken them.
            time.sleep(0.2)
        raise Failure("SIPp of %s exited at start\n%s" % (self.user, self.proc.report()))

    def invites(self):
        return self.proc.received("INVITE") if self.proc else []

    def stop(self):
        if self.proc:
            self.proc.kill()


def bring_up(db, work, prefix, tech, build_dir, db_socket, fastagi=False):
    """The building in `db` on a private Asterisk in `work`: its LAN is
    loopback, its generated files go to the instance's folder, SIP on a
    free port; the real sipconfgen writes them and reloads the running
    Asterisk; every active account registers from a SIPp of its own and
    then idles (busy to calls). Returns (pbx, {user: Device}, sipconfgen's
    output). The programs that Asterisk starts reach the database through
    `db_socket`; with `fastagi` the dialplan reaches callrouter's FastAGI
    server instead of starting it."""
    sip_port = free_udp_port()
    pbx_dir = os.path.join(work, "pbx")
    os.makedirs(pbx_dir)
    # The port goes into the templates' bind lines (chan_sip's udpbindaddr,
    # chan_pjsip's bind), so the sample's 5060 stays free.
    db.run("UPDATE network_settings SET address='127.0.0.1', subnetmask='255.0.0.0', wanaddress=NULL"
           " WHERE lan_index=1;"
           "UPDATE templates SET filename_dest=CONCAT('%s/etc/', SUBSTRING_INDEX(filename_dest, '/', -1))"
           " WHERE description IN ('sip_sip.conf', 'sip_rtp.conf');"
           "UPDATE templates SET template_data=REPLACE(template_data, 'udpbindaddr=%%NW_ADDRESS%%',"
           " 'udpbindaddr=%%NW_ADDRESS%%:%d') WHERE description='sip_sip.conf';"
           "UPDATE templates SET template_data=REPLACE(template_data, 'bind=%%NW_ADDRESS%%',"
           " 'bind=%%NW_ADDRESS%%:%d') WHERE description='sip_sip.conf';" % (pbx_dir, sip_port, sip_port))

    pbx = Pbx(prefix, tech, pbx_dir, sip_port, db_socket, build_dir, fastagi)
    pbx.start()
    devices = {}
    try:
        rc, out = run_sipconfgen(build_dir, pbx.standin_script(), db.socket)
        if rc != 0 or "asterisk reload" not in out:
            raise Failure("sipconfgen failed (%d):\n%s" % (rc, out))
        accounts = db.rows("SELECT username, password FROM door_modules UNION ALL "
                           "SELECT username, password FROM sip_accounts WHERE active='1' UNION ALL "
                           "SELECT username, password FROM pstn_line WHERE active='1'")
        taken = {sip_port}
        for user, password in accounts:
            devices[user] = Device(work, user, password)
        # The reload is asynchronous inside Asterisk: a registration that
        # comes too early is tried again.
        for d in devices.values():
            for attempt in range(3):
                try:
                    d.register(sip_port, taken)
                    break
                except Failure:
                    if attempt == 2:
                        raise
                    time.sleep(1)
            d.serve("busy", "idle")
    except BaseException:
        for d in devices.values():
            d.stop()
        pbx.stop()
        raise
    return pbx, devices, out
