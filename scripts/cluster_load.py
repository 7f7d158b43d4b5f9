#!/usr/bin/python3
"""Load and verification for scripts/test-cluster.sh: many clients calling the hosts through the
balancer, each over one keep-alive connection with TCP_NODELAY, as real clients do.

  cluster_load.py load URL TOKEN SECONDS CLIENTS TAG OUT.json [--mix MIX]
      runs the load; every call's outcome goes to OUT.json: per template number the states it
      may be in (the one it was answered with, or, after a failed call, each it may have become)
  cluster_load.py verify OUT.json DSN MAX_SECONDS [MAX_FAILED]
      checks the database against what was answered, that no call took longer than
      MAX_SECONDS (and that at most MAX_FAILED calls failed); prints the figures
  cluster_load.py once URL TOKEN NUMBER
      one save; prints its status and whether it was answered in time
  cluster_load.py stale URL_WRITE URL_READ TOKEN DSN_STANDBYS...
      shows what a reader of a standby may miss, with the standbys' replay paused

MIX is "full" (saves, re-saves, deletes, reads, checks) or "saves" (new saves alone, for the
rates). Exit status 1 when a check fails.
"""
import http.client
import json
import random
import socket
import sys
import threading
import time
import urllib.parse

CLASS = 1


class Client:
    """One keep-alive HTTP/1.1 connection, reopened when the peer closes it."""

    def __init__(self, url, token, timeout=60):
        u = urllib.parse.urlsplit(url)
        self.host, self.port, self.token, self.timeout = u.hostname, u.port, token, timeout
        self.conn = None

    def _connect(self):
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        self.conn.connect()
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def call(self, method, body):
        """(status, headers, json or None); status 0 for no answer at all."""
        data = json.dumps(body)
        try:
            if self.conn is None:
                self._connect()
            self.conn.request("POST", "/api/v1/" + method, data,
                              {"Content-Type": "application/json",
                               "Authorization": "Bearer " + self.token})
            r = self.conn.getresponse()
            payload = r.read()
            if r.getheader("Connection", "").lower() == "close":
                self.close()
            try:
                parsed = json.loads(payload) if payload else None
            except ValueError:
                parsed = None
            # Header names in any case: the balancer sends them in lower case.
            return r.status, {k.lower(): v for k, v in r.getheaders()}, parsed
        except (OSError, http.client.HTTPException):
            self.close()
            return 0, {}, None

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = None


# The saves of the rates are as large as the in-process benchmark's beside them.
RATE_ENTRIES = 20


def entries_of(number, version, count=None):
    """A version's entries: their count and texts tell the versions apart."""
    return [{"FID": -1, "FEntryID": i, "FExplanation": "%s v%d line %d" % (number, version, i),
             "FAccountID": 1 + i % 5, "FDC": i % 2, "FAmountExp": "Total * 0.5", "FCurrencyID": 1}
            for i in range(1, 1 + (count or 2 + version % 3))]


def save_body(fid, number, version, entries=None):
    return {"Datas": {"FID": fid, "FParentID": CLASS, "FNumber": number, "FName": "T " + number,
                      "FVoucherID": 1, "FBillerID": -1,
                      "Entry": entries_of(number, version, entries)}}


class Outcome:
    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []  # (start, end, method, status, retry_after_given)
        self.states = {}  # number -> list of allowed states (None: absent, n: version n)

    def note(self, start, method, status, headers):
        with self.lock:
            self.calls.append((start, time.time(), method, status, "retry-after" in headers))


def run_client(url, token, deadline, tag, k, outcome, mix):
    rnd = random.Random(hash((tag, k)))
    client = Client(url, token)
    mine = {}  # number -> (fid, version) of the templates whose state is certain and present
    serial = 0
    while time.time() < deadline:
        roll = rnd.random() if mix == "full" else 0.0
        start = time.time()
        if roll < 0.35 or not mine:
            serial += 1
            number = "%s-%d-%d" % (tag, k, serial)
            entries = RATE_ENTRIES if mix == "saves" else None
            status, headers, body = client.call("SaveTemplate",
                                                save_body(-1, number, 1, entries))
            outcome.note(start, "SaveTemplate", status, headers)
            if status == 200:
                outcome.states[number] = [1]
                mine[number] = (body["result"], 1)
            else:
                outcome.states[number] = [None, 1]
        elif roll < 0.60:
            number = rnd.choice(list(mine))
            fid, version = mine[number]
            status, headers, _ = client.call("SaveTemplate", save_body(fid, number, version + 1))
            outcome.note(start, "SaveTemplate again", status, headers)
            if status == 200:
                outcome.states[number] = [version + 1]
                mine[number] = (fid, version + 1)
            else:
                outcome.states[number] = [version, version + 1]
                del mine[number]  # uncertain from now on: left alone
        elif roll < 0.70:
            number = rnd.choice(list(mine))
            fid, version = mine.pop(number)
            status, headers, _ = client.call("DelTemplate", {"lFID": fid})
            outcome.note(start, "DelTemplate", status, headers)
            outcome.states[number] = [None] if status == 200 else [None, version]
        elif roll < 0.80:
            status, headers, _ = client.call("GetTlpEntrysData", {"lClassID": CLASS})
            outcome.note(start, "GetTlpEntrysData", status, headers)
        elif roll < 0.90:
            status, headers, _ = client.call("GetTplData", {"lClassID": CLASS})
            outcome.note(start, "GetTplData", status, headers)
        else:
            status, headers, _ = client.call("CheckExp", {"sExp": "1 + %d" % serial})
            outcome.note(start, "CheckExp", status, headers)
    client.close()


def load(url, token, seconds, clients, tag, out, mix="full"):
    outcome = Outcome()
    deadline = time.time() + float(seconds)
    threads = [threading.Thread(target=run_client,
                                args=(url, token, deadline, tag, k, outcome, mix))
               for k in range(int(clients))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(out, "w") as f:
        json.dump({"calls": outcome.calls, "states": outcome.states}, f)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0.0


def figures(calls):
    """Answered, failed, the longest gap without a successful write, p99 and the longest call."""
    answered = [c for c in calls if c[3] == 200]
    failed = [c for c in calls if c[3] != 200]
    writes = sorted(c[1] for c in answered if c[2] in ("SaveTemplate", "SaveTemplate again",
                                                       "DelTemplate"))
    gap = max((b - a for a, b in zip(writes, writes[1:])), default=0.0)
    durations = [c[1] - c[0] for c in calls]
    return {"answered": len(answered), "failed": len(failed), "no_write_s": gap,
            "p99_ms": 1000 * percentile(durations, 0.99), "longest_s": max(durations, default=0),
            "unavailable_503": sum(1 for c in failed if c[3] == 503),
            "503_without_retry_after": sum(1 for c in failed if c[3] == 503 and not c[4]),
            "no_answer": sum(1 for c in failed if c[3] == 0)}


def connect(dsn):
    import psycopg2  # the verifier's alone
    return psycopg2.connect(dsn)


def database_state(dsn, numbers):
    """number -> version held of the templates `numbers` names (those of other clients, the demo
    set's among them, are not read), and problems found in the rows."""
    with connect(dsn) as db, db.cursor() as cur:
        cur.execute("SELECT h.fid, h.fnumber, e.fexplanation FROM qxvouchertpl h "
                    "LEFT JOIN qxvouchertplentry e ON e.fparentid = h.fid WHERE h.fparentid = %s",
                    (CLASS,))
        rows = cur.fetchall()
        cur.execute("SELECT count(*) FROM qxvouchertplentry e WHERE NOT EXISTS "
                    "(SELECT 1 FROM qxvouchertpl h WHERE h.fid = e.fparentid)")
        orphans = cur.fetchone()[0]
    texts = {}
    for fid, number, text in rows:
        if number in numbers:
            texts.setdefault(number, []).append(text)
    held, problems = {}, []
    if orphans:
        problems.append("%d entries without their header" % orphans)
    for number, found in texts.items():
        versions = {t.split(" ")[1] for t in found if t}
        if len(versions) != 1:
            problems.append("%s holds entries of versions %s" % (number, sorted(versions)))
            continue
        version = int(versions.pop()[1:])
        if sorted(found) != sorted(e["FExplanation"] for e in entries_of(number, version)):
            problems.append("%s v%d is not whole (%d entries)" % (number, version, len(found)))
        held[number] = version
    return held, problems


def verify(out, dsn, max_seconds="inf", max_failed=None):
    with open(out) as f:
        run = json.load(f)
    held, problems = database_state(dsn, run["states"])
    lost = 0
    for number, allowed in run["states"].items():
        now = held.get(number)
        if now not in allowed:
            problems.append("%s is %s in the database, answered as %s" % (
                number, "absent" if now is None else "v%d" % now, allowed))
            if len(allowed) == 1:
                lost += 1
    f = figures(run["calls"])
    f["saves_lost"] = lost
    print("calls answered %(answered)d, failed %(failed)d (503 %(unavailable_503)d, no answer "
          "%(no_answer)d), %(no_write_s).1f s without a write answered, longest call "
          "%(longest_s).1f s, saves lost %(saves_lost)d" % f)
    if f["longest_s"] > float(max_seconds):
        problems.append("a call took %.1f s, longer than %s s" % (f["longest_s"], max_seconds))
    if max_failed is not None and f["failed"] > int(max_failed):
        problems.append("%d calls failed, more than the %s that can have been in flight" % (
            f["failed"], max_failed))
    if f["503_without_retry_after"]:
        problems.append("%d answers 503 without Retry-After" % f["503_without_retry_after"])
    for p in problems[:20]:
        print("  " + p)
    return 0 if not problems else 1


def rate(out, host_ms=None, db_ms=None):
    """Saves/s and p99; given the processor milliseconds the hosts and the database nodes spent
    meanwhile, also each per save."""
    with open(out) as f:
        calls = json.load(f)["calls"]
    saves = [c for c in calls if c[3] == 200]
    if not calls:
        return 1
    span = max(c[1] for c in calls) - min(c[0] for c in calls)
    f = figures(calls)
    spent = ""
    if host_ms is not None and saves:
        spent = ", processor per save: hosts %.2f ms, database nodes %.2f ms" % (
            float(host_ms) / len(saves), float(db_ms) / len(saves))
    print("%.0f saves/s, p99 %.0f ms, %d failed%s" % (len(saves) / span, f["p99_ms"],
                                                       f["failed"], spent))
    return 0 if f["failed"] == 0 else 1


def once(url, token, number):
    start = time.time()
    status, _, body = Client(url, token).call("SaveTemplate", save_body(-1, number, 1))
    message = (body or {}).get("error", {}).get("description", "") if status != 200 else ""
    print("%d after %.1f s %s" % (status, time.time() - start, (message.splitlines() or [""])[0]))
    return 0


def held(dsn, number):
    with connect(dsn) as db, db.cursor() as cur:
        cur.execute("SELECT count(*) FROM qxvouchertpl WHERE fnumber = %s", (number,))
        print(cur.fetchone()[0])
    return 0


def stale(url_write, url_read, token, *standbys):
    """A save answered by the primary, looked for at once on standbys whose replay is paused:
    they do not hold it until they replay it, and neither does a read through the reads host,
    whose sessions are on them (the standbys show them)."""
    writer, reader = Client(url_write, token), Client(url_read, token)
    number = "stale-%d" % int(time.time())
    dbs = [connect(dsn) for dsn in standbys]
    for db in dbs:
        db.autocommit = True
        db.cursor().execute("SELECT pg_wal_replay_pause()")

    def seen():
        # As a client does, a read answered 503 is asked again after its Retry-After.
        for _ in range(5):
            status, headers, body = reader.call("GetTplData", {"lClassID": CLASS})
            if status != 503:
                break
            print("stale: the read answered 503; asked again")
            time.sleep(float(headers.get("retry-after", "1")))
        if status != 200:
            raise RuntimeError("the read answered %d" % status)
        return number in json.dumps(body)

    def paused(db):
        cur = db.cursor()
        cur.execute("SELECT pg_get_wal_replay_pause_state()")
        return cur.fetchone()[0] == "paused"

    try:
        # A pause asked for takes hold at the next record a standby replays, not at once: a save
        # of its own gives every standby one, and the save under test follows only once each has
        # paused, so that none can replay it.
        status, _, _ = writer.call("SaveTemplate", save_body(-1, "pre-" + number, 1))
        for _ in range(100):
            if all(paused(db) for db in dbs):
                break
            time.sleep(0.1)
        else:
            print("stale: the standbys' replay never paused")
            return 1
        status, _, _ = writer.call("SaveTemplate", save_body(-1, number, 1))
        if status != 200:
            print("stale: the save answered %d" % status)
            return 1
        # What the standbys hold, asked of each directly, what a read through the reads host
        # answers, and the data tier's sessions the standbys hold then (the reads host's: the
        # other hosts read the primary).
        on_standbys = 0
        for db in dbs:
            cur = db.cursor()
            cur.execute("SELECT count(*) FROM qxvouchertpl WHERE fnumber = %s", (number,))
            on_standbys += cur.fetchone()[0]
        missed = not seen()
        sessions = 0
        for db in dbs:
            cur = db.cursor()
            cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                        "'parvolin' AND datname = 'parvolin'")
            sessions += cur.fetchone()[0]
    finally:
        for db in dbs:
            db.cursor().execute("SELECT pg_wal_replay_resume()")
    for _ in range(100):
        if seen():
            break
        time.sleep(0.1)
    else:
        print("stale: the standby never showed the save")
        return 1
    print("standbys with their replay paused %s the save the primary had answered, and a read "
          "through the reads host, with %d session(s) on them, %s it; once replayed both show it" %
          ("lacked" if on_standbys == 0 else "held (FAIL)", sessions,
           "missed" if missed else "saw (FAIL: it read the primary)"))
    return 0 if on_standbys == 0 and missed and sessions > 0 else 1


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "load":
        mix = "full"
        if "--mix" in args:
            at = args.index("--mix")
            mix = args[at + 1]
            del args[at:at + 2]
        load(*args, mix=mix)
    elif command == "verify":
        sys.exit(verify(*args))
    elif command == "rate":
        sys.exit(rate(*args))
    elif command == "once":
        sys.exit(once(*args))
    elif command == "held":
        sys.exit(held(*args))
    elif command == "stale":
        sys.exit(stale(*args))
    else:
        sys.exit("unknown command " + command)
