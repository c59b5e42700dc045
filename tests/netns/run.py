#!/usr/bin/env python3
"""Brokers on three machines of one local network, made of network namespaces on this one.

    tests/netns/run.py BUILD_DIR        (as root; scripts/test runs it with build/dev)

One switch namespace holds a bridge (multicast snooping off); each host namespace has one veth
into it, addresses from 192.0.2.0/24 and 2001:db8::/64 (nodad) and nothing that leads to the
machine's own namespace. Each host's broker (orv-broker) has its own ORV_HOME and
ORV_QUIC_LOOKUP_DIR, so the same-machine lookup cannot stand in for the network, and
ORV_NTP_SERVER=off. Every process is started under `timeout` and its pid kept; at the end every
process still in the run's namespaces is ended by pid and exactly the namespaces the run made
(names with the run's own prefix) are removed, whatever happened.

Brains talk to the brokers' abstract sockets, which belong to their host's namespace: the
driver opens each brain's socket inside that namespace (setns on its own thread for the
socket() call only) and drives it from here; the `orv` command runs in the namespace through
`ip netns exec`.

Prints one line per check ("PASS name", "FAIL name: why" or "SKIP name: why") and closes with
"netns: N passed, F failed, S skipped". Where namespaces cannot be made it prints one line
saying so and "netns: 0 passed, 0 failed, 1 skipped", exit status 0.
"""

import base64
import ctypes
import hashlib
import hmac
import json
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL(None, use_errno=True)

# The local-network lookup (multicast DNS) finds a peer by its id alone; until the endpoint
# library has it, the checks that need it are skipped with this reason.
LAN_LOOKUP_REASON = None
# An endpoint's own record lists loopback addresses only for a loopback bind; until it does,
# the check that a LAN host shows none is skipped with this reason.
OWN_RECORD_REASON = None

PEER_DEADLINE = 30.0  # the longest a step waits for a peer before the check fails
OP_BOUND = 10.0  # the network host's operation bound
PORT = 7777


class CheckFailed(Exception):
    pass


class Skip(Exception):
    pass


def check(cond, why):
    if not cond:
        raise CheckFailed(why)


def run(cmd, timeout=60, check_rc=True, env=None, input_text=None):
    """Runs `cmd` under `timeout` (seconds) and returns (rc, stdout, stderr)."""
    full = ["timeout", "-k", "5", str(int(timeout))] + cmd
    proc = subprocess.run(full, capture_output=True, text=True, env=env, input=input_text,
                          stdin=None if input_text is not None else subprocess.DEVNULL)
    if check_rc and proc.returncode != 0:
        raise RuntimeError("%s: exit %d: %s%s" % (" ".join(cmd), proc.returncode, proc.stdout, proc.stderr))
    return proc.returncode, proc.stdout, proc.stderr


def wait_until(what, cond, deadline=PEER_DEADLINE, pause=0.05):
    end = time.monotonic() + deadline
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise CheckFailed("timed out waiting for " + what)
        time.sleep(pause)


# ---- the network ------------------------------------------------------------------------------

class Network:
    """The run's namespaces, links and processes, and their removal."""

    def __init__(self, work):
        self.prefix = "orvns%05d%s-" % (os.getpid() % 100000, secrets.token_hex(2))
        self.work = work
        self.namespaces = []
        self.processes = []  # Popen objects, each started under timeout
        self.switch = self.prefix + "sw"

    def ns(self, name):
        return self.prefix + name

    def ip(self, *args, ns=None):
        cmd = ["ip"] + (["-n", ns] if ns else []) + list(args)
        run(cmd, timeout=20)

    def add_namespace(self, name):
        full = self.ns(name)
        run(["ip", "netns", "add", full], timeout=20)
        self.namespaces.append(full)
        self.ip("link", "set", "lo", "up", ns=full)
        return full

    def build(self, hosts):
        self.add_namespace("sw")
        self.ip("link", "add", "br0", "type", "bridge", "mcast_snooping", "0", ns=self.switch)
        self.ip("link", "set", "br0", "up", ns=self.switch)
        for index, host in enumerate(hosts, start=1):
            full = self.add_namespace(host)
            port = "p%d" % index
            self.ip("link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", full, ns=self.switch)
            self.ip("link", "set", port, "master", "br0", ns=self.switch)
            self.ip("link", "set", port, "up", ns=self.switch)
            self.ip("addr", "add", "192.0.2.%d/24" % index, "dev", "eth0", ns=full)
            self.ip("-6", "addr", "add", "2001:db8::%d/64" % index, "dev", "eth0", "nodad", ns=full)
            self.ip("link", "set", "eth0", "up", ns=full)
            # No default route: multicast needs its own.
            self.ip("route", "add", "224.0.0.0/4", "dev", "eth0", ns=full)

    def delay(self, index, millis):
        """Puts vde_switch and wirefilter between host `index` and the bridge: `millis` each way."""
        sw = self.switch
        port, tap_a, tap_b, bridge = "p%d" % index, "ta%d" % index, "tb%d" % index, "bd%d" % index
        self.ip("link", "add", bridge, "type", "bridge", ns=sw)
        self.ip("link", "set", bridge, "up", ns=sw)
        self.ip("link", "set", port, "nomaster", ns=sw)
        self.ip("link", "set", port, "master", bridge, ns=sw)
        for tap, master in ((tap_a, bridge), (tap_b, "br0")):
            self.ip("tuntap", "add", tap, "mode", "tap", ns=sw)
            self.ip("link", "set", tap, "master", master, ns=sw)
            self.ip("link", "set", tap, "up", ns=sw)
        vde_dir = os.path.join(self.work, "vde%d" % index)
        log = open(os.path.join(self.work, "vde%d.log" % index), "w")
        # Both read commands on standard input and end at its end: a pipe that never ends keeps them.
        self.spawn(["ip", "netns", "exec", sw, "sh", "-c",
                    "sleep infinity | vde_switch --hub --tap %s --sock %s" % (tap_a, vde_dir)], log, timeout=1800)
        wait_until("the vde switch's socket", lambda: os.path.exists(os.path.join(vde_dir, "ctl")))
        self.spawn(["ip", "netns", "exec", sw, "sh", "-c",
                    "sleep infinity | wirefilter -v %s:tap://%s -d %d" % (vde_dir, tap_b, millis)],
                   log, timeout=1800)

    def nft(self, script):
        run(["ip", "netns", "exec", self.switch, "nft", "-f", "-"], timeout=20, input_text=script)

    def spawn(self, cmd, log, timeout=900, env=None):
        proc = subprocess.Popen(["timeout", "-k", "5", str(timeout)] + cmd, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.processes.append(proc)
        return proc

    def teardown(self):
        for proc in self.processes:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for proc in self.processes:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for full in reversed(self.namespaces):
            # What is left inside (started by this run only: nothing else enters its namespaces).
            rc, out, _ = run(["ip", "netns", "pids", full], timeout=20, check_rc=False)
            for pid in out.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run(["ip", "netns", "del", full], timeout=20, check_rc=False)
        self.namespaces = []


def in_namespace(ns, call):
    """Runs `call` on a thread that has entered network namespace `ns` (the sockets it makes stay there)."""
    result = {}

    def body():
        try:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY)
            try:
                if LIBC.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + ns)
            finally:
                os.close(fd)
            result["value"] = call()
        except BaseException as error:  # handed to the caller's thread
            result["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


# ---- a brain ----------------------------------------------------------------------------------

class Brain:
    """A brain on one broker's socket: requests and the events read on the way."""

    def __init__(self, ns, socket_name):
        def connect():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect("\0" + socket_name)
            return s

        self.sock = wait_until("broker socket " + socket_name, lambda: self._try(ns, connect))
        self.sock.settimeout(PEER_DEADLINE)
        self.events = []
        self.send("hello", {"protocol_version": 1, "role": "brain"})

    @staticmethod
    def _try(ns, connect):
        try:
            return in_namespace(ns, connect)
        except OSError:
            return None

    def close(self):
        self.sock.close()

    def send(self, kind, payload=None):
        body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}).encode()
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                raise CheckFailed("the broker closed the brain's connection")
            data += part
        return data

    def recv(self, deadline=PEER_DEADLINE):
        self.sock.settimeout(deadline)
        try:
            (length,) = struct.unpack(">I", self._read_exact(4))
            return json.loads(self._read_exact(length))
        except socket.timeout:
            raise CheckFailed("no frame from the broker within %.0f s" % deadline)

    def request(self, kind, payload, reply_kind, deadline=PEER_DEADLINE):
        """The reply's payload; an "error" frame raises BrokerError with its message."""
        self.send(kind, payload)
        end = time.monotonic() + deadline
        while True:
            frame = self.recv(max(0.1, end - time.monotonic()))
            if frame["kind"] == reply_kind:
                return frame["payload"]
            if frame["kind"] == "error":
                raise BrokerError(frame["payload"].get("message", ""))
            self.events.append(frame)

    def next_event(self, kinds, deadline=PEER_DEADLINE):
        for i, frame in enumerate(self.events):
            if frame["kind"] in kinds:
                return self.events.pop(i)
        frame = self.recv(deadline)
        while frame["kind"] not in kinds:
            self.events.append(frame)
            frame = self.recv(deadline)
        return frame

    def status(self):
        return self.request("net-status", None, "net-status-reply")

    def dial(self, addr, op_id=None, deadline=PEER_DEADLINE):
        payload = {"addr": addr}
        if op_id is not None:
            payload["op_id"] = op_id
        return self.request("net-dial", payload, "net-dialed", deadline)

    def open(self, conn_id, op_id):
        return self.request("net-stream-open", {"conn_id": conn_id, "op_id": op_id}, "net-stream-opened")

    def send_chunk(self, stream_id, text, op_id, finish=False):
        payload = {"stream_id": stream_id, "data_b64": base64.b64encode(text.encode()).decode(),
                   "op_id": op_id, "finish": finish}
        return self.request("net-stream-send", payload, "net-sent")

    def streams(self):
        return self.request("net-streams", None, "net-streams-reply")["streams"]

    def subscribe_stream(self, stream_id, from_seq):
        self.send("net-stream-subscribe", {"stream_id": stream_id, "from_seq": from_seq})

    def read_stream(self, stream_id, chunks, cursor):
        """Reads "net-stream-data" until `chunks` chunks were read in all; returns (text, cursor)."""
        text = ""
        while cursor < chunks:
            frame = self.next_event(("net-stream-data", "net-stream-eof"))
            payload = frame["payload"]
            if frame["kind"] == "net-stream-eof" or payload["stream_id"] != stream_id:
                continue
            check(payload["seq"] == cursor, "stream seq %d where %d was next" % (payload["seq"], cursor))
            text += base64.b64decode(payload["data_b64"]).decode()
            cursor += 1
        return text, cursor


class BrokerError(Exception):
    pass


# ---- a host ------------------------------------------------------------------------------------

class Host:
    """One machine: its namespace, data root, lookup directory and broker."""

    def __init__(self, net, name, index, build):
        self.net, self.name, self.index, self.build = net, name, index, build
        self.ns = net.ns(name)
        self.home = os.path.join(net.work, name, "home")
        self.lookup = os.path.join(net.work, name, "lookup")
        os.makedirs(self.home, mode=0o700)
        os.makedirs(self.lookup, mode=0o700)
        os.chmod(self.lookup, 0o700)
        self.socket = net.prefix + name
        self.proc = None
        self.log_path = os.path.join(net.work, name, "broker.log")
        self.v4 = "192.0.2.%d" % index
        self.v6 = "2001:db8::%d" % index

    def env(self):
        env = dict(os.environ)
        # The lookup is what the suite is about: a switch-off inherited from a test run must not
        # reach these hosts (their multicast stays inside the test network).
        env.pop("ORV_QUIC_MDNS", None)
        env.update({"ORV_HOME": self.home, "ORV_QUIC_LOOKUP_DIR": self.lookup, "ORV_NTP_SERVER": "off"})
        return env

    def start(self, *flags):
        log = open(self.log_path, "a")
        cmd = ["ip", "netns", "exec", self.ns, os.path.join(self.build, "programs", "orv-broker"),
               "--socket", self.socket] + list(flags)
        self.proc = self.net.spawn(cmd, log, env=self.env())
        wait_until(self.name + "'s broker serving", lambda: self._serving())
        return self

    def _serving(self):
        if self.proc.poll() is not None:
            raise CheckFailed("%s's broker ended (exit %d): %s" % (self.name, self.proc.returncode, self.log()))
        return "serving on" in self.log()

    def log(self):
        with open(self.log_path) as f:
            return f.read()[-2000:]

    def broker_pid(self):
        """The broker's own pid (timeout's child: ip netns exec replaces itself)."""
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            children = f.read().split()
        check(len(children) == 1, "timeout has %d children" % len(children))
        return int(children[0])

    def stop(self, sig=signal.SIGTERM):
        os.kill(self.broker_pid(), sig)
        try:
            self.proc.wait(timeout=PEER_DEADLINE)
        except subprocess.TimeoutExpired:
            raise CheckFailed("%s's broker did not end on signal %d" % (self.name, sig))
        return self.proc.returncode

    def orv(self, *args, check_rc=True, timeout=120):
        cmd = ["ip", "netns", "exec", self.ns, os.path.join(self.build, "programs", "orv")] + list(args)
        rc, out, err = run(cmd, timeout=timeout, check_rc=False, env=self.env())
        if check_rc and rc != 0:
            raise CheckFailed("orv %s on %s: exit %d: %s" % (" ".join(args), self.name, rc, err.strip()))
        return rc, out, err

    def brain(self):
        return Brain(self.ns, self.socket)

    def store(self, name):
        path = os.path.join(self.home, "identity", name)
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return json.load(f)


# ---- pieces of the checks ----------------------------------------------------------------------

def ip_texts(addr):
    return [a["Ip"] for a in addr.get("addrs", []) if "Ip" in a]


def is_loopback(text):
    return text.startswith("127.") or text.startswith("[::1]")


def chunk_text(n):
    return "chunk-%04d|" % n


def totp_code(seed_hex, step):
    digest = hmac.new(bytes.fromhex(seed_hex), struct.pack(">Q", step), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return "%06d" % (value % 1000000)


def lan_addr(host):
    return {"id": host.node_id, "addrs": [{"Ip": "%s:%d" % (host.v4, PORT)}]}


# ---- the checks -------------------------------------------------------------------------------

class Suite:
    def __init__(self, net, hosts, loopback_host):
        self.net = net
        self.h1, self.h2, self.h3 = hosts
        self.lo = loopback_host
        self.results = {"passed": 0, "failed": 0, "skipped": 0}

    def run_check(self, name, body):
        started = time.monotonic()
        try:
            body()
        except Skip as reason:
            self.results["skipped"] += 1
            print("SKIP %s: %s" % (name, reason), flush=True)
            return
        except (CheckFailed, BrokerError, RuntimeError, OSError) as why:
            self.results["failed"] += 1
            print("FAIL %s: %s" % (name, why), flush=True)
            return
        self.results["passed"] += 1
        print("PASS %s (%.1f s)" % (name, time.monotonic() - started), flush=True)

    # status addr: LAN addresses for a --port host, loopback only for a --loopback host
    def status_addresses(self):
        for host in (self.h1, self.h2, self.h3):
            _, out, _ = host.orv("--socket", host.socket, "status")
            status = json.loads(out)
            host.node_id = status["node_id_hex"]
            texts = ip_texts(status["addr"])
            check("%s:%d" % (host.v4, PORT) in texts, "%s's addr lacks %s:%d: %s" % (host.name, host.v4, PORT, texts))
            check("[%s]:%d" % (host.v6, PORT) in texts, "%s's addr lacks [%s]:%d: %s" % (host.name, host.v6, PORT, texts))
        _, out, _ = self.lo.orv("--socket", self.lo.socket, "status")
        texts = ip_texts(json.loads(out)["addr"])
        check(texts and all(is_loopback(t) for t in texts), "the loopback host lists %s" % texts)
        if OWN_RECORD_REASON:
            raise Skip("LAN addresses present; that a LAN host lists no loopback address: " + OWN_RECORD_REASON)
        for host in (self.h1, self.h2, self.h3):
            texts = ip_texts(json.loads(host.orv("--socket", host.socket, "status")[1])["addr"])
            check(not any(is_loopback(t) for t in texts), "%s lists loopback addresses: %s" % (host.name, texts))

    # pair-join with the code: h2 joins h1's subnet; rosters and peer addresses hold LAN addresses
    def pair_join(self):
        self.h1.orv("subnet", "create", "lan")
        _, out, _ = self.h1.orv("subnet", "code", "lan")
        lines = out.splitlines()
        check(len(lines) == 2 and len(lines[0]) == 6 and lines[0].isdigit(), "subnet code printed %r" % out)
        check(1 <= int(lines[1]) <= 30, "seconds valid %r" % lines[1])
        code = lines[0]
        if LAN_LOOKUP_REASON:
            # The joiner finds the meet by id alone only through the local-network lookup:
            # here it is given the responder's address.
            args = ("pair-join", "lan", code, "%s@%s:%d" % (self.h1.node_id, self.h1.v4, PORT))
        else:
            args = ("pair-join", "lan", code)
        rc, out, err = self.h2.orv("--socket", self.h2.socket, *args, check_rc=False)
        if rc != 0 and "wrong code" in err:  # the step turned while the code travelled: once more
            code = self.h1.orv("subnet", "code", "lan")[1].splitlines()[0]
            args = args[:2] + (code,) + args[3:]
            rc, out, err = self.h2.orv("--socket", self.h2.socket, *args, check_rc=False)
        check(rc == 0, "pair-join failed (exit %d): %s" % (rc, err.strip()))
        check("lan" in out, "pair-join printed %r" % out)
        for host, other in ((self.h1, self.h2), (self.h2, self.h1)):
            roster = host.store("roster.json")
            entries = [m for m in roster.get("members", []) if m["pubkey_hex"] == other.node_id and m["subnet"] == "lan"]
            check(entries, "%s's roster has no entry for %s" % (host.name, other.name))
            address = entries[0].get("address") or {}
            texts = ip_texts(address)
            check(any(t.startswith(other.v4 + ":") or t.startswith("[" + other.v6 + "]") for t in texts),
                  "%s's roster holds %s at %s, no LAN address" % (host.name, other.name, texts))
            check(not any(is_loopback(t) for t in texts) or OWN_RECORD_REASON,
                  "%s's roster holds a loopback address of %s: %s" % (host.name, other.name, texts))
        for host, other in ((self.h1, self.h2),):
            addrs = host.store("peer-addrs.json").get("addrs", {})
            check(other.node_id in addrs, "%s's peer-address store lacks %s: %s" % (host.name, other.name, addrs))
            texts = ip_texts(addrs[other.node_id])
            check(any(t.startswith(other.v4 + ":") or t.startswith("[" + other.v6 + "]") for t in texts),
                  "%s's peer-address store holds %s at %s" % (host.name, other.name, texts))
        if LAN_LOOKUP_REASON:
            raise Skip("paired through the responder's address; pair-join without an address: " + LAN_LOOKUP_REASON)

    # a code of the step before still works
    def previous_step_code(self):
        seed = [s for s in self.h1.store("subnet.json")["subnets"] if s["name"] == "lan"][0]["seed_hex"]
        step = int(time.time()) // 30
        code = totp_code(seed, step - 1)
        addr_args = ("%s@%s:%d" % (self.h1.node_id, self.h1.v4, PORT),) if LAN_LOOKUP_REASON else ()
        rc, out, err = self.joiner2.orv("--socket", self.joiner2.socket, "pair-join", "lan", code, *addr_args,
                                        check_rc=False)
        if rc != 0 and "wrong code" in err and int(time.time()) // 30 != step:
            code = totp_code(seed, int(time.time()) // 30 - 1)
            rc, out, err = self.joiner2.orv("--socket", self.joiner2.socket, "pair-join", "lan", code, *addr_args,
                                            check_rc=False)
        check(rc == 0, "the previous step's code was refused (exit %d): %s" % (rc, err.strip()))

    # the joiner is admitted; an unpaired host is refused and leaves no presence event
    def admission(self):
        watcher = self.h1.brain()
        watcher.send("net-presence-subscribe", {"from_seq": 0})
        outsider = self.h3.brain()
        try:
            outsider.dial(lan_addr(self.h1))
            raise CheckFailed("the unpaired host was admitted")
        except BrokerError as error:
            check("seed-proof failed: peer is not a subnet member" in str(error), "refused with %r" % str(error))
        joiner = self.h2.brain()
        dialed = joiner.dial(lan_addr(self.h1))
        check(dialed["remote_id_hex"] == self.h1.node_id, "dialed %s" % dialed)
        while True:
            event = watcher.next_event(("net-presence-event",))["payload"]
            check(event["remote_id_hex"] != self.h3.node_id, "a presence event for the refused host: %s" % event)
            if event["remote_id_hex"] == self.h2.node_id and event["kind"] == "connected":
                break
        for brain in (watcher, outsider, joiner):
            brain.close()

    # dial by id alone within 3 s; with --no-address-lookup it fails
    def dial_by_id(self):
        if LAN_LOOKUP_REASON:
            raise Skip(LAN_LOOKUP_REASON)
        # A member h2 has never met or heard of before this check: a broker started now with a
        # copy of h1's subnet store, so the dial finds it on the network, not in a cache.
        fresh = Host(self.net, "f3", 3, self.h3.build)
        fresh.ns = self.h3.ns
        os.makedirs(os.path.join(fresh.home, "identity"), mode=0o700)
        shutil.copy(os.path.join(self.h1.home, "identity", "subnet.json"),
                    os.path.join(fresh.home, "identity", "subnet.json"))
        fresh.start("--port", str(PORT + 4))
        fresh_id = json.loads(fresh.orv("--socket", fresh.socket, "status")[1])["node_id_hex"]
        brain = self.h2.brain()
        for peer_id, what in ((fresh_id, "a peer never met"), (self.h1.node_id, "a peer met before")):
            started = time.monotonic()
            dialed = brain.dial({"id": peer_id, "addrs": []})
            took = time.monotonic() - started
            check(dialed["remote_id_hex"] == peer_id, "dialed %s" % dialed)
            check(took <= 3.0, "the dial by id of %s took %.2f s" % (what, took))
            print("     dial by id of %s took %.3f s" % (what, took), flush=True)
        brain.close()
        plain = self.nolookup.brain()
        try:
            plain.dial({"id": self.h1.node_id, "addrs": []})
            raise CheckFailed("a host without the lookup found a peer by id")
        except BrokerError as error:
            check("no address known for endpoint" in str(error), "failed with %r" % str(error))
        plain.close()

    # the loss and delay the brain-restart checks run under are in place (UDP echo, h1 to h2)
    def faults_in_place(self):
        def bound(ns, addr):
            def make():
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((addr, 0))
                return s
            return in_namespace(ns, make)

        echo = bound(self.h2.ns, self.h2.v4)
        client = bound(self.h1.ns, self.h1.v4)
        stop = threading.Event()

        def serve():
            echo.settimeout(0.2)
            while not stop.is_set():
                try:
                    data, peer = echo.recvfrom(64)
                    echo.sendto(data, peer)
                except socket.timeout:
                    pass

        server = threading.Thread(target=serve)
        server.start()
        try:
            sent = {}
            count = 200
            for n in range(count):
                sent[n] = time.monotonic()
                client.sendto(struct.pack(">I", n), echo.getsockname())
                time.sleep(0.002)
            rtts = []
            client.settimeout(1.0)
            try:
                while len(rtts) < count:
                    data, _ = client.recvfrom(64)
                    rtts.append(time.monotonic() - sent[struct.unpack(">I", data)[0]])
            except socket.timeout:
                pass
        finally:
            stop.set()
            server.join()
            echo.close()
            client.close()
        check(rtts, "no echo came back")
        rtts.sort()
        median = rtts[len(rtts) // 2] * 1000
        lost = count - len(rtts)
        print("     h1-h2 round trip %.1f ms (median), %d of %d datagrams lost" % (median, lost, count), flush=True)
        check(median >= 40, "the round trip is %.1f ms: the delay is not in place" % median)
        check(0 < lost < count // 2, "%d of %d lost: the loss is not as set" % (lost, count))

    # the receiver's brain goes away mid-stream; the new one reads every chunk once, in order
    def receiver_restart(self):
        a = self.h1.brain()
        b = self.h2.brain()
        addr = lan_addr(self.h2)
        conn = a.dial(addr, 1001)["conn_id"]
        stream = a.open(conn, 1002)["stream_id"]
        for n in range(5):
            a.send_chunk(stream, chunk_text(n), 1100 + n)
        sid = wait_until("the stream on the receiver", lambda: self._one_stream(b, a_id=self.h1.node_id))
        b.subscribe_stream(sid, 0)
        text, cursor = b.read_stream(sid, 5, 0)
        b.close()  # the receiver's brain goes away; its broker keeps the stream and its ring
        for n in range(5, 40):
            a.send_chunk(stream, chunk_text(n), 1100 + n)
        a.send_chunk(stream, "", 1140, finish=True)
        b2 = self.h2.brain()
        streams = [s for s in b2.streams() if s["stream_id"] == sid]
        check(len(streams) == 1, "the stream did not survive the brain restart")
        b2.subscribe_stream(sid, cursor)
        rest, cursor = b2.read_stream(sid, 40, cursor)
        text += rest
        check(text == "".join(chunk_text(n) for n in range(40)), "not every chunk once and in order: %r" % text)
        a.close()
        b2.close()

    def _one_stream(self, brain, a_id):
        streams = [s for s in brain.streams() if s["remote_id_hex"] == a_id and not s["initiated_locally"]]
        known = getattr(self, "_seen_streams", set())
        fresh = [s for s in streams if s["stream_id"] not in known]
        if not fresh:
            return None
        known.add(fresh[-1]["stream_id"])
        self._seen_streams = known
        return fresh[-1]["stream_id"]

    # the sender's brain goes away after three sends; a new one re-drives every op, each once
    def sender_redrive(self):
        b = self.h2.brain()
        addr = lan_addr(self.h2)
        a1 = self.h1.brain()
        conn = a1.dial(addr, 2001)["conn_id"]
        stream = a1.open(conn, 2002)["stream_id"]
        for n in range(3):
            a1.send_chunk(stream, chunk_text(n), 2100 + n)
        a1.close()
        a2 = self.h1.brain()
        redial = a2.dial(addr, 2001)
        check(not redial["applied_now"] and redial["conn_id"] == conn, "the redial was not the held connection: %s" % redial)
        reopen = a2.open(redial["conn_id"], 2002)
        check(not reopen["applied_now"] and reopen["stream_id"] == stream, "the reopen was not the held stream: %s" % reopen)
        deduped = 0
        for n in range(12):
            sent = a2.send_chunk(stream, chunk_text(n), 2100 + n)
            deduped += 0 if sent["applied_now"] else 1
        check(deduped == 3, "%d re-driven sends were deduplicated, not 3" % deduped)
        a2.send_chunk(stream, "", 2112, finish=True)
        sid = wait_until("the stream on the receiver", lambda: self._one_stream(b, a_id=self.h1.node_id))
        b.subscribe_stream(sid, 0)
        text, _ = b.read_stream(sid, 12, 0)
        check(text == "".join(chunk_text(n) for n in range(12)), "not every chunk once and in order: %r" % text)
        a2.close()
        b.close()

    # a broker killed and started again with its identity: its peer sees it go, dials work again
    def broker_restart(self):
        watcher = self.h2.brain()
        watcher.send("net-presence-subscribe", {"from_seq": 0})
        first = self.h1.brain()
        dialed = first.dial(lan_addr(self.h2), 3001)
        conn_on_h1 = dialed["conn_id"]
        first.close()
        while True:
            event = watcher.next_event(("net-presence-event",))["payload"]
            if event["remote_id_hex"] == self.h1.node_id and event["kind"] == "connected":
                break
        old_id = self.h1.node_id
        self.h1.stop(signal.SIGKILL)
        self.h1.start("--port", str(PORT))
        again = self.h1.brain()
        check(again.status()["node_id_hex"] == old_id, "the restarted broker has another identity")
        try:
            again.dial(lan_addr(self.h2), 3001)
            raise CheckFailed("a reused dial op_id was served after the restart")
        except BrokerError as error:
            check("retry with a fresh op_id" in str(error), "the reused op_id failed with %r" % str(error))
        # The peer's side ends at its idle timeout (60 s) at the latest: nothing answers the old
        # connection any longer.
        while True:
            event = watcher.next_event(("net-presence-event",), deadline=90)["payload"]
            if event["remote_id_hex"] == old_id and event["kind"] == "disconnected":
                break
        if LAN_LOOKUP_REASON:
            redial = watcher.dial(lan_addr(self.h1))
            check(redial["remote_id_hex"] == old_id, "redialed %s" % redial)
            raise Skip("identity kept, disconnected seen, reused op_id refused, dial by address works; dial by id: "
                       + LAN_LOOKUP_REASON)
        redial = watcher.dial({"id": old_id, "addrs": []})
        check(redial["remote_id_hex"] == old_id, "redialed %s" % redial)
        del conn_on_h1
        again.close()
        watcher.close()

    # multicast dropped on the bridge: a dial by id fails within the bound, by address it works
    def multicast_dropped(self):
        self.net.nft("table bridge orvmcast {\n chain pass {\n  type filter hook forward priority 0;\n"
                     "  ip daddr 224.0.0.0/4 drop\n  ip6 daddr ff02::fb drop\n }\n}\n")
        try:
            joiner = self.h2.brain()
            if not LAN_LOOKUP_REASON:
                # A broker started after the drop: none of its announcements reached h2, whose
                # cache may still answer for the peers it heard before.
                late = Host(self.net, "m3", 3, self.h3.build)
                late.ns = self.h3.ns
                late.start("--port", str(PORT + 3))
                late_id = json.loads(late.orv("--socket", late.socket, "status")[1])["node_id_hex"]
                started = time.monotonic()
                try:
                    joiner.dial({"id": late_id, "addrs": []}, deadline=OP_BOUND + 20)
                    raise CheckFailed("a dial by id found a peer with multicast dropped")
                except BrokerError as error:
                    took = time.monotonic() - started
                    check("seed-proof" not in str(error), "the dial by id reached the peer: %s" % error)
                    check(took <= OP_BOUND + 2, "the failed dial by id took %.1f s" % took)
            dialed = joiner.dial(lan_addr(self.h1))
            check(dialed["remote_id_hex"] == self.h1.node_id, "dialed %s" % dialed)
            joiner.close()
            if LAN_LOOKUP_REASON:
                raise Skip("the dial by address works; the failing dial by id: " + LAN_LOOKUP_REASON)
        finally:
            run(["ip", "netns", "exec", self.net.switch, "nft", "delete", "table", "bridge", "orvmcast"],
                timeout=20, check_rc=False)

    # SIGTERM ends the broker in order and it leaves as the signal would have ended it
    def ends_on_sigterm(self):
        rc = self.lo.stop(signal.SIGTERM)
        check(rc in (-signal.SIGTERM, 128 + signal.SIGTERM, 124), "the broker ended with %d" % rc)


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_blocks(title):
    """The indented code blocks of README's section `title`, each a list of lines."""
    blocks, current, inside = [], None, False
    with open(README) as f:
        for line in f.read().splitlines():
            if line.startswith("## "):
                inside = line == "## " + title
                continue
            if not inside:
                continue
            if line.startswith("    "):
                if current is None:
                    current = []
                    blocks.append(current)
                current.append(line[4:])
            elif line.strip():
                current = None
    return blocks


class ReadmeMachines:
    """README's "Two machines on one network", word by word, on two hosts of the bridge."""

    def __init__(self, net, build):
        self.net, self.build = net, build

    def shell(self, host, line, background=False):
        line = line.replace("build/release", self.build)
        if background:
            log = open(os.path.join(self.net.work, host.name, "readme-%d.log" % len(self.net.processes)), "w")
            proc = self.net.spawn(["ip", "netns", "exec", host.ns, "sh", "-c", "exec " + line.rstrip("& ")],
                                  log, env=host.env())
            return proc, log.name
        rc, out, err = run(["ip", "netns", "exec", host.ns, "sh", "-c", line], timeout=120, check_rc=False,
                           env=host.env())
        check(rc == 0, "README's %r on %s: exit %d: %s" % (line, host.name, rc, err.strip()))
        return out

    def check(self, a, b):
        blocks = readme_blocks("Two machines on one network")
        check(len(blocks) == 6, "README's section has %d code blocks, not 6" % len(blocks))
        build, broker, on_a, join, receive, send = blocks
        check(any("cmake --build build/release --target orv orv-broker" in l for l in build), "no build step")
        for host in (a, b):
            proc, log = self.shell(host, broker[0], background=True)
            host.proc, host.log_path = proc, log
            wait_until(host.name + "'s broker serving", host._serving)
        out = [self.shell(a, line) for line in on_a]
        code = out[1].splitlines()[0]
        status = json.loads(out[2])
        check("%s:%d" % (a.v4, PORT) in ip_texts(status["addr"]), "A's status lacks its LAN address: %s" % out[2])
        a_id = status["node_id_hex"]

        def fill(line):
            return line.replace("123456", code).replace("<A's id>", a_id).replace("192.0.2.1:", a.v4 + ":")

        joined = self.shell(b, fill(join[0]))
        check("joined subnet 'home'" in joined, "pair-join printed %r" % joined)
        receiver, receiver_log = self.shell(a, receive[0], background=True)
        sent = self.shell(b, fill(send[0]))
        check(sent.startswith("sent 13 bytes on stream ") and a_id in sent, "send printed %r" % sent)
        try:
            receiver.wait(timeout=PEER_DEADLINE)
        except subprocess.TimeoutExpired:
            raise CheckFailed("A's receive did not end with B's stream")
        with open(receiver_log) as f:
            got = f.read()
        check(receiver.returncode == 0 and got == "hello from B\n", "A received %r (exit %d)" % (got, receiver.returncode))
        # Once more: the next receive waits for the next stream, not the one already read.
        receiver, receiver_log = self.shell(a, receive[0], background=True)
        self.shell(b, fill(send[0]).replace("hello from B", "once more"))
        try:
            receiver.wait(timeout=PEER_DEADLINE)
        except subprocess.TimeoutExpired:
            raise CheckFailed("A's second receive did not end with B's second stream")
        with open(receiver_log) as f:
            got = f.read()
        check(got == "once more\n", "A's second receive printed %r" % got)


def can_make_namespaces():
    if os.geteuid() != 0:
        return "not root"
    for tool in ("ip", "nft", "vde_switch", "wirefilter", "timeout"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    probe = "orvnsprobe%d" % os.getpid()
    rc, _, err = run(["ip", "netns", "add", probe], timeout=20, check_rc=False)
    if rc != 0:
        return "ip netns add failed: " + err.strip()
    run(["ip", "netns", "del", probe], timeout=20, check_rc=False)
    return None


def main():
    if len(sys.argv) != 2:
        print("usage: tests/netns/run.py BUILD_DIR", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    for program in ("orv", "orv-broker"):
        if not os.access(os.path.join(build, "programs", program), os.X_OK):
            print("netns: %s/programs/%s is not built" % (build, program), file=sys.stderr)
            return 2
    why = can_make_namespaces()
    if why:
        print("netns: skipped, cannot make network namespaces here (%s)" % why, flush=True)
        print("netns: 0 passed, 0 failed, 1 skipped")
        return 0
    # Ended from outside (scripts/test's own timeout): leave through the teardown below.
    signal.signal(signal.SIGTERM, lambda signo, frame: sys.exit(128 + signo))
    work = tempfile.mkdtemp(prefix="orv-netns-")
    net = Network(work)
    suite = None
    try:
        net.build(["h1", "h2", "h3", "ra", "rb"])
        h1 = Host(net, "h1", 1, build).start("--port", str(PORT))
        h2 = Host(net, "h2", 2, build).start("--port", str(PORT))
        h3 = Host(net, "h3", 3, build).start("--port", str(PORT))
        lo = Host(net, "lo3", 3, build)
        lo.ns = net.ns("h3")
        lo.start("--loopback")
        suite = Suite(net, (h1, h2, h3), lo)
        suite.run_check("status-addresses", suite.status_addresses)
        suite.run_check("pair-join-with-code", suite.pair_join)
        # A second joiner on h3's namespace, with a data root of its own, for the code of the
        # step before (the first one already holds the subnet).
        suite.joiner2 = Host(net, "j3", 3, build)
        suite.joiner2.ns = net.ns("h3")
        suite.joiner2.start("--port", str(PORT + 1))
        suite.run_check("pair-join-previous-step-code", suite.previous_step_code)
        suite.run_check("admission-after-pairing", suite.admission)
        suite.nolookup = Host(net, "n3", 3, build)
        suite.nolookup.ns = net.ns("h3")
        suite.nolookup.start("--port", str(PORT + 2), "--no-address-lookup")
        suite.run_check("dial-by-id", suite.dial_by_id)
        # Loss (5 % each way on h1's link) and delay (40 ms each way on h2's) for the restarts.
        net.nft("table bridge orvloss {\n chain pass {\n  type filter hook forward priority 0;\n"
                "  iifname \"p1\" numgen random mod 100 < 5 drop\n"
                "  oifname \"p1\" numgen random mod 100 < 5 drop\n }\n}\n")
        net.delay(2, 40)
        suite.run_check("faults-in-place", suite.faults_in_place)
        suite.run_check("receiver-brain-restart", suite.receiver_restart)
        suite.run_check("sender-brain-redrive", suite.sender_redrive)
        run(["ip", "netns", "exec", net.switch, "nft", "delete", "table", "bridge", "orvloss"], timeout=20)
        suite.run_check("broker-killed-and-restarted", suite.broker_restart)
        suite.run_check("multicast-dropped", suite.multicast_dropped)
        suite.run_check("ends-on-sigterm", suite.ends_on_sigterm)
        readme = ReadmeMachines(net, build)
        suite.run_check("readme-two-machines",
                        lambda: readme.check(Host(net, "ra", 4, build), Host(net, "rb", 5, build)))
    except (CheckFailed, RuntimeError, OSError) as why:
        print("FAIL setup: %s" % why, flush=True)
        if suite is None:
            suite = Suite.__new__(Suite)
            suite.results = {"passed": 0, "failed": 0, "skipped": 0}
        suite.results["failed"] += 1
    finally:
        net.teardown()
        left = [n for n in run(["ip", "netns", "list"], timeout=20)[1].split() if n.startswith(net.prefix)]
        if left:
            print("FAIL teardown: namespaces left: %s" % left, flush=True)
            suite.results["failed"] += 1
        if suite.results["failed"] == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("netns: logs kept in %s" % work, flush=True)
    r = suite.results
    print("netns: %d passed, %d failed, %d skipped" % (r["passed"], r["failed"], r["skipped"]))
    return 1 if r["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
