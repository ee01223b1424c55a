#!/usr/bin/env python3
"""Calls through a real Asterisk: the sample building, the example dialplan
as shipped, the configuration that the real sipconfgen writes and reloads,
callrouter as an installed AGI program, and SIPp playing every door
module, phone and the PSTN gateway.

    pbx_test.py --asterisk PREFIX --tech SIP|PJSIP --build BUILD_DIR [--agi process|fastagi]
                [unittest options]

Needs the private test database (MYSQL_UNIX_PORT, scripts/testdb), root
(a mount namespace replaces /usr/sbin/asterisk for sipconfgen) and sipp.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pbxlib import SOURCE, Database, Sipp, bring_up, free_udp_port, wait_for  # noqa: E402

OPTIONS = None

DOOR = "Haustür Lindenstraße 12"
CONCIERGE = "Concierge Loge"

# Test data on top of the sample building: a caretaker's flat whose first
# priority names nobody of the flat, so it stands for the concierge; and
# shorter ring times, so that an unanswered round takes seconds.
EXTRA_SQL = """
INSERT INTO apartments (id, name, caller_number, contact_number, contact_number_use) VALUES
  (6, 'Hausmeister', '41', '', '0');
INSERT INTO sip_accounts (name, username, active, apartment_id, authname, password, device_type) VALUES
  ('Werkstatt', '4101', '1', 6, '4101', 'Hw4!xx41', 'phone');
INSERT INTO call_routings (apartment_id, priority, sip_accounts, ring_time) VALUES
  (6, 1, 'Loge', 10),
  (6, 2, 'Werkstatt', 10);
-- A flat whose thirty priorities ring nobody: each step routes at once to
-- the next one.
INSERT INTO apartments (id, name, caller_number, contact_number, contact_number_use) VALUES
  (7, 'Leerstand', '51', '', '0');
INSERT INTO call_routings (apartment_id, priority, sip_accounts, ring_time)
  SELECT 7, seq, '', 5 FROM seq_1_to_30;
UPDATE call_routings SET ring_time = 3 WHERE apartment_id = 1 AND priority = 1;
UPDATE call_routings SET ring_time = 2 WHERE apartment_id = 4 AND priority = 1;
"""


class SampleBuildingOnPbx(unittest.TestCase):
    """The sample building (db/sample.sql) on a private Asterisk."""

    @classmethod
    def setUpClass(cls):
        cls.tech = OPTIONS.tech
        cls.db = Database(os.environ["MYSQL_UNIX_PORT"])
        cls.work = tempfile.mkdtemp(prefix="vemo-pbx-")
        cls.pbx = None
        cls.devices = {}
        try:
            cls._start()
        except BaseException:
            cls._stop()
            raise

    @classmethod
    def _start(cls):
        work = cls.work
        # The programs reach the database through this link; removing it is
        # the database going away in the middle of a call.
        cls.db_link = os.path.join(work, "db.sock")
        os.symlink(cls.db.socket, cls.db_link)
        db = cls.db
        db.reset()
        db.load(os.path.join(SOURCE, "db", "sample.sql"))
        if cls.tech == "PJSIP":
            db.load(os.path.join(SOURCE, "db", "use-pjsip.sql"))
        db.run(EXTRA_SQL)
        cls.pbx, cls.devices, cls.sipconfgen_output = bring_up(
            db, work, OPTIONS.asterisk, cls.tech, OPTIONS.build, cls.db_link, OPTIONS.agi == "fastagi")

    @classmethod
    def _stop(cls):
        for d in cls.devices.values():
            d.stop()
        if cls.pbx:
            cls.pbx.stop()
        if os.environ.get("VEMO_PBX_KEEP"):
            print("kept", cls.work, file=sys.stderr)
        else:
            shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls._stop()

    def setUp(self):
        self.callers = []
        self.last_call_id = int(self.db.run("SELECT COALESCE(MAX(id), 0) FROM calls").strip())
        wait_for("Asterisk to have no channel left", self.no_channels, 20)
        self.log_start = os.path.getsize(self.pbx.log)

    def tearDown(self):
        for c in self.callers:
            c.kill()
        # Idle again: busy to calls, answering the PBX's OPTIONS, so that it
        # keeps every device reachable.
        for d in self.devices.values():
            d.serve("busy", "idle")
        if os.path.islink(self.db_link) is False:
            os.symlink(self.db.socket, self.db_link)
        # callrouter's standard error ends up in Asterisk's; a sanitizer
        # build reports there.
        text = self.pbx.agi_stderr()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if marker in text:
                self.fail("callrouter under Asterisk: %s\n%s" % (marker, text[-4000:]))

    # ---- helpers ----

    def no_channels(self):
        return self.pbx.rx("core show channels count").find("0 active channels") >= 0

    def behave(self, **behaviours):
        """Every device answers as given (answer, busy, noanswer) for this
        test; the others are busy, and each trace shows what it saw."""
        label = self.id().rsplit(".", 1)[-1]
        for user, d in self.devices.items():
            d.serve(behaviours.get("d_" + user, behaviours.get(user, "busy")), label)

    def call(self, caller, number, scenario="call.xml", hold_ms=1000, wait=True):
        d = self.devices[caller]
        label = self.id().rsplit(".", 1)[-1]
        c = Sipp(self.work, "%s-calls-%s-%s" % (caller, number, label), scenario, free_udp_port(),
                 ["-s", number, "-au", caller, "-ap", d.password, "-key", "user", caller,
                  "-key", "display", caller, "-m", "1", "-d", str(hold_ms),
                  "-recv_timeout", "60000", "127.0.0.1:%d" % self.pbx.sip_port])
        self.callers.append(c)
        if wait:
            self.finish(c)
        return c

    def finish(self, c):
        rc = c.wait(90)
        wait_for("the call to end in Asterisk", self.no_channels, 30)
        self.assertEqual(rc, 0, "the caller's SIPp failed\n" + self.diagnostics())
        return c

    def final_response(self, c):
        """The final answer the caller got to its authenticated INVITE."""
        for first, text in c.messages():
            if not first.startswith("SIP/2.0 "):
                continue
            code = first.split()[1]
            cseq = [h for h in text.split("\n") if h.lower().startswith("cseq:")]
            if int(code) >= 200 and code != "401" and cseq and cseq[0].split()[-1] == "INVITE":
                return code
        return None

    def new_calls(self):
        return self.db.rows(
            "SELECT apartment_id, caller, caller_name, called, called_name, answered, answered_name "
            "FROM calls WHERE id > %d ORDER BY id" % self.last_call_id)

    def rung(self):
        """The devices that got an INVITE in this test, with how many."""
        return {u: len(d.invites()) for u, d in self.devices.items() if d.invites()}

    def diagnostics(self):
        parts = ["--- Asterisk log:\n" + self.pbx.log_tail(80)]
        for c in self.callers:
            parts.append(c.report())
        for u, d in self.devices.items():
            if d.proc and d.invites():
                parts.append(d.proc.report())
        return "\n".join(parts)

    def assert_rows(self, want):
        self.assertEqual(self.new_calls(), want, self.diagnostics())

    # ---- the calls ----

    def test_configuration_reaches_the_running_pbx(self):
        if self.tech == "SIP":
            peers = self.pbx.rx("sip show peers")
        else:
            peers = self.pbx.rx("pjsip show endpoints")
        # A name as a word of its own: 1103 must not match port 51103.
        def listed(user):
            return re.search(r"(^|\s)%s(/|\s)" % re.escape(user), peers, re.M) is not None
        for user in ("tuer1", "loge", "1101", "4101", "sipgate"):
            self.assertTrue(listed(user), user + " missing in\n" + peers)
        # Inactive phones and the switched-off gateway are not configured.
        for user in ("1103", "2202", "isdn-alt"):
            self.assertFalse(listed(user), user + " configured in\n" + peers)

    def test_priority_one_unanswered_so_priority_two_answers(self):
        # Flat 11: priority 1 rings the kitchen (busy) and the hall (nobody
        # there) for 3 s, then priority 2, the concierge, answers.
        self.behave(d_1101="busy", d_1102="noanswer", loge="answer")
        c = self.call("tuer1", "11")
        self.assertEqual(self.final_response(c), "200", self.diagnostics())
        self.assertEqual(self.rung(), {"1101": 1, "1102": 1, "loge": 1}, self.diagnostics())
        self.assertEqual(len(self.devices["1102"].proc.received("CANCEL")), 1)
        self.assertEqual(len(self.devices["loge"].proc.received("BYE")), 1)
        self.assert_rows([["1", "tuer1", DOOR, "11", "Müller", "loge", CONCIERGE]])

    def test_exhausted_priorities_reach_the_contact_number_once(self):
        # Flat 22: its one priority rings 2201 for 2 s; then the contact
        # number goes out over the PSTN line, which is busy; the next step
        # has nothing left and the call ends.
        self.behave(d_2201="noanswer", sipgate="busy")
        c = self.call("tuer1", "22")
        self.assertNotEqual(self.final_response(c), "200", self.diagnostics())
        self.assertEqual(self.rung(), {"2201": 1, "sipgate": 1}, self.diagnostics())
        invite = self.devices["sipgate"].invites()[0]
        self.assertTrue(invite.startswith("INVITE sip:+353851234567@127.0.0.1"), invite)
        self.assert_rows([["4", "tuer1", DOOR, "22", "O'Connor", "", ""]])

    def test_contact_number_answered_over_the_pstn_line(self):
        # Flat 31 has no phone round: the landline rings at once and
        # answers; the PSTN line is recorded as who answered.
        self.behave(sipgate="answer")
        c = self.call("garage", "31")
        self.assertEqual(self.final_response(c), "200", self.diagnostics())
        self.assertEqual(self.rung(), {"sipgate": 1}, self.diagnostics())
        self.assertTrue(self.devices["sipgate"].invites()[0].startswith("INVITE sip:0305550123@127.0.0.1"))
        self.assert_rows([["5", "garage", "Garage Gate", "31", "Weiß", "sipgate", ""]])

    def test_concierge_calls_flat_whose_first_priority_is_the_concierge(self):
        # Priority 1 of flat 41 would ring the concierge itself; the call
        # goes straight on to priority 2.
        self.behave(d_4101="answer")
        c = self.call("loge", "41")
        self.assertEqual(self.final_response(c), "200", self.diagnostics())
        self.assertEqual(self.rung(), {"4101": 1}, self.diagnostics())
        self.assert_rows([["6", "loge", CONCIERGE, "41", "Hausmeister", "4101", "Werkstatt"]])

    def test_phone_calls_door_module_by_user_name(self):
        self.behave(tuer1="answer")
        c = self.call("1101", "tuer1")
        self.assertEqual(self.final_response(c), "200", self.diagnostics())
        self.assertEqual(self.rung(), {"tuer1": 1}, self.diagnostics())
        # The door module shows the number by which the calling flat is called.
        invite = self.devices["tuer1"].invites()[0]
        from_line = [h for h in invite.split("\n") if h.lower().startswith("from:")][0]
        self.assertIn('"11"', from_line)
        self.assert_rows([["0", "1101", "Küche", "tuer1", DOOR, "tuer1", DOOR]])

    def test_caller_hangs_up_while_it_rings(self):
        self.behave(d_1201="noanswer", d_1202="answer")
        c = self.call("tuer1", "12", scenario="cancel.xml", hold_ms=1000)
        self.assertEqual(self.final_response(c), "487", self.diagnostics())
        # Priority 1 stopped ringing and no later priority was tried.
        self.assertEqual(self.rung(), {"1201": 1}, self.diagnostics())
        self.assertEqual(len(self.devices["1201"].proc.received("CANCEL")), 1)
        self.assert_rows([["2", "tuer1", DOOR, "12", "Smith", "", ""]])

    def test_database_stops_in_the_middle_of_a_call(self):
        # The database goes away while priority 1 rings: the next step
        # cannot route, and the call ends instead of ringing again.
        self.behave(d_1101="noanswer", d_1102="noanswer", loge="answer")
        c = self.call("tuer1", "11", wait=False)
        wait_for("priority 1 to ring", lambda: self.devices["1101"].invites(), 20)
        os.unlink(self.db_link)
        if OPTIONS.agi == "fastagi":
            # The server's kept connections go with the database too.
            for (conn_id,) in self.db.rows("SELECT id FROM information_schema.PROCESSLIST "
                                           "WHERE id <> CONNECTION_ID() AND command <> 'Daemon'"):
                self.db.run("KILL %s" % conn_id)
        self.finish(c)
        self.assertNotEqual(self.final_response(c), "200", self.diagnostics())
        self.assertEqual(self.rung(), {"1101": 1, "1102": 1}, self.diagnostics())
        os.symlink(self.db.socket, self.db_link)
        self.assert_rows([["1", "tuer1", DOOR, "11", "Müller", "", ""]])
        # callrouter said why on its standard error, which Asterisk keeps
        # (or the FastAGI server's).
        self.assertIn("callrouter nextcall: no connection to the database", self.pbx.agi_stderr())

    def test_calls_over_the_pstn_line_are_refused(self):
        self.behave()
        c = self.call("sipgate", "11", scenario="refused.xml")
        self.assertEqual(self.final_response(c), "403", self.diagnostics())
        self.assertEqual(self.rung(), {}, self.diagnostics())
        self.assert_rows([])

    def test_steps_of_one_call_are_bounded(self):
        # Flat 51 routes every step at once to the next of its thirty empty
        # priorities; the dialplan stops after twenty steps.
        self.behave()
        c = self.call("tuer1", "51")
        self.assertNotEqual(self.final_response(c), "200", self.diagnostics())
        with open(self.pbx.log, errors="replace") as f:
            f.seek(self.log_start)
            steps = [line for line in f
                     if "Executing" in line and ("callrouter,firstcall" in line or "callrouter,nextcall" in line)]
        self.assertEqual(len(steps), 20, "".join(steps))
        self.assert_rows([["7", "tuer1", DOOR, "51", "Leerstand", "", ""]])

    def test_listens_only_on_loopback(self):
        pids = {self.pbx.proc.pid} | {d.proc.proc.pid for d in self.devices.values() if d.proc}
        self.behave()
        pids |= {d.proc.proc.pid for d in self.devices.values()}
        out = subprocess.run(["ss", "-H", "-a", "-n", "-p", "-u", "-t"], stdout=subprocess.PIPE,
                             check=True).stdout.decode(errors="replace")
        outside = []
        for line in out.splitlines():
            if not any("pid=%d," % p in line for p in pids):
                continue
            proto, local = line.split()[0], line.split()[4]
            # chan_pjsip's DNS resolver keeps one idle socket per address
            # family on the wildcard address, whatever the configuration;
            # it would only ever talk to the name servers (none here: the
            # test runs in a network namespace of its own).
            if (self.tech == "PJSIP" and proto == "udp" and "asterisk" in line
                    and (local.startswith("0.0.0.0:") or local.startswith("[::]:"))):
                continue
            if not local.startswith("127.0.0.1:"):
                outside.append(line)
        self.assertEqual(outside, [], "sockets outside 127.0.0.1")


def main():
    global OPTIONS
    p = argparse.ArgumentParser()
    p.add_argument("--asterisk", required=True, help="installation prefix of Asterisk")
    p.add_argument("--tech", required=True, choices=["SIP", "PJSIP"])
    p.add_argument("--build", required=True, help="build folder with callrouter and sipconfgen")
    p.add_argument("--agi", default="process", choices=["process", "fastagi"],
                   help="how the dialplan reaches callrouter: a process per step, or its FastAGI server")
    OPTIONS, rest = p.parse_known_args()
    OPTIONS.build = os.path.abspath(OPTIONS.build)
    if "MYSQL_UNIX_PORT" not in os.environ:
        sys.exit("pbx_test: MYSQL_UNIX_PORT is not set (run under scripts/testdb)")
    for tool in ("sipp", "ss", "unshare"):
        if not shutil.which(tool):
            sys.exit("pbx_test: %s not found" % tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
