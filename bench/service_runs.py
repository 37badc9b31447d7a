#!/usr/bin/env python3
"""SlaveControl over DDS beside ddsperf, on loopback, in one run: the JSON bench/report.py reads.

For each round and payload size, in turn: ddsperf ping-pong (`ddsperf -D S -i D ping size N` and
`ddsperf -i D pong`, two processes; ddsperf prints half round trips, doubled here), the same with
both sides in waitset mode (a thread woken per sample, as our spinning server has), the Fast
DDS anchor (bench/fastdds_anchor.cpp, a ping-pong straight on Fast DDS with a plain byte type)
with its pong waiting for each sample and with it in a listener, then for each middleware the
benchmark's server (`brenquil_bench_service serve`, and as a listener server, `listen`, the rows
"M_listener") and one client timing its calls. Rounds interleave so that a change in the
machine's load falls on all of them alike; a row's median and p99 are the medians over the
rounds. With --sweep-sizes, one run of ddsperf and the Fast DDS anchor (each in the mode our
server's spin matches) and of each middleware at every size of the sweep, a size that fails or
takes longer than its bound kept as a row that says why (not carried). Then calls per second
with each count of clients calling at once, per middleware, and the calls that got no reply.
With --count-calls, one more client per middleware and size runs under callgrind for exactly
that many calls (instructions of the whole client process over them), and one ddsperf ping under
callgrind for a few of its one-second intervals (zeroed and dumped through callgrind_control at
interval boundaries, divided by the round trips those intervals counted).
With --security-tool, the same round trips again with every participant secured, ddsperf through
a Cyclone configuration with a Security section over the same enclave.

Every participant runs on loopback through the repository's configurations, each run in a DDS
domain of its own.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import dump_instructions, load_callgrind  # noqa: E402

MIDDLEWARES = {"cyclonedds": "rmw_cyclonedds_cpp", "fastdds": "rmw_fastrtps_cpp"}
DDSPERF_LINE = re.compile(
    r"^\[\d+\]\s+(?P<t>[\d.]+)\s+\S+\s+size\s+\d+\s+mean\s+(?P<mean>[\d.]+)us\s+min\s+\S+\s+"
    r"50%\s+(?P<p50>[\d.]+)us\s+90%\s+\S+\s+99%\s+(?P<p99>[\d.]+)us\s+"
    r"max\s+\S+\s+cnt\s+(?P<cnt>\d+)")
# ddsperf ping prints half of each round trip (its estimate of the one-way latency): a ping goes
# out as soon as the last pong is in, and its mean times its count of round trips is half of
# every second. Its figures are doubled here into round trips, comparable with the service's.
DDSPERF_ROUND_TRIP = 2.0
# The part of each interval the doubled mean round trips may fill: well below one when pings
# wait for something, never above it unless ddsperf's figures are not half round trips after all.
DDSPERF_MAX_BUSY = 1.05


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


class Domains:
    """A DDS domain per run, so that no run sees another's participants."""

    def __init__(self, first, last):
        self.first, self.last, self.next = first, last, first

    def take(self):
        domain = self.next
        self.next = self.first if self.next >= self.last else self.next + 1
        return domain


def stop(process):
    if process.poll() is None:
        # perf stat writes its counts once the program it runs has ended, which a signal to perf
        # itself would not wait for: the program is stopped instead.
        targets = [process.pid]
        if process.args[0] == "perf":
            try:
                with open(f"/proc/{process.pid}/task/{process.pid}/children",
                          encoding="utf-8") as children:
                    targets = [int(pid) for pid in children.read().split()] or targets
            except OSError:
                pass
        for pid in targets:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def weighted_median(pairs):
    """Median of values weighted by counts: [(value, count)]."""
    pairs = sorted(pairs)
    total = sum(count for _, count in pairs)
    seen = 0
    for value, count in pairs:
        seen += count
        if 2 * seen >= total:
            return value
    raise ValueError("no samples")


def ddsperf_intervals(lines):
    """[(time s, mean ns, p50 ns, p99 ns, count)] of ddsperf ping's one-second lines, as printed
    (halves of round trips)."""
    intervals = []
    for line in lines:
        match = DDSPERF_LINE.match(line)
        if match:
            intervals.append((float(match["t"]), float(match["mean"]) * 1e3,
                              float(match["p50"]) * 1e3, float(match["p99"]) * 1e3,
                              int(match["cnt"])))
    return intervals


def ddsperf_roundtrip(size, seconds, domain, env, trigger=(), prefixes=((), ())):
    """ddsperf's median and p99 round trip: over its one-second intervals but the first with round
    trips in it (which holds discovery and warming up), each interval's figure doubled (see
    DDSPERF_ROUND_TRIP) and weighted by its count of round trips. The second before that first
    one has none (discovery). `trigger` ("waitset",) has both sides take their samples on a
    thread of their own woken by a wait set, as our server and client do, instead of on the
    receiving thread in a listener. "busy" is the part of the counted seconds the doubled mean
    round trips fill, which shows the doubling right: close to one, and never above it.
    `prefixes` go before the ping's and the pong's commands."""
    pong = subprocess.Popen([*prefixes[1], "ddsperf", "-i", str(domain), "pong", *trigger],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        ping = subprocess.run(
            [*prefixes[0], "ddsperf", "-D", str(max(1, round(seconds)) + 2), "-i", str(domain),
             "ping", "size", str(size), *trigger],
            env=env, capture_output=True, text=True, timeout=seconds + 60)
    finally:
        stop(pong)
    printed = ddsperf_intervals(ping.stdout.splitlines())
    if ping.returncode != 0 or len(printed) < 2:
        raise RuntimeError(f"ddsperf ping size {size} gave no round trips "
                           f"(exit {ping.returncode}): {ping.stdout[-400:]}{ping.stderr[-400:]}")
    intervals = printed[1:]
    elapsed = intervals[-1][0] - printed[0][0]
    busy = (sum(DDSPERF_ROUND_TRIP * mean * cnt for _, mean, _, _, cnt in intervals)
            / (elapsed * 1e9))
    # A round trip that straddles an interval's end is counted in the next: with a few dozen round
    # trips a second (megabytes), one of them is a share of the second the bound must allow.
    straddling = sum(DDSPERF_ROUND_TRIP * mean for _, mean, _, _, _ in intervals) / (elapsed * 1e9)
    if busy > DDSPERF_MAX_BUSY + straddling:
        raise RuntimeError(f"ddsperf ping size {size}: doubled, its mean round trips fill "
                           f"{busy:.2f} of each second; its figures are not half round trips")
    return {
        "median_ns": DDSPERF_ROUND_TRIP * weighted_median(
            [(p50, cnt) for _, _, p50, _, cnt in intervals]),
        "p99_ns": DDSPERF_ROUND_TRIP * weighted_median(
            [(p99, cnt) for _, _, _, p99, cnt in intervals]),
        "count": sum(cnt for *_, cnt in intervals),
        "busy": busy,
    }


class Server:
    """The benchmark's server, running until the block ends. What it prints (Fast DDS logs to
    standard output too) is read all along, so that a full pipe never stalls it."""

    def __init__(self, program, middleware, domain, env, listener=False, prefix=()):
        self.process = subprocess.Popen(
            [*prefix, program, "listen" if listener else "serve", "--middleware", middleware,
             "--domain", str(domain)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.said = []
        self.drain = None

    def __enter__(self):
        for line in self.process.stdout:
            if line.strip() == "ready":
                self.drain = threading.Thread(target=self.keep_reading, daemon=True)
                self.drain.start()
                return self
            self.said.append(line)
        stop(self.process)
        raise RuntimeError(f"server did not start (exit {self.process.returncode}): "
                           f"{''.join(self.said)[-600:]}")

    def keep_reading(self):
        for line in self.process.stdout:
            self.said = (self.said + [line])[-20:]

    def __exit__(self, *_):
        stop(self.process)
        if self.drain is not None:
            self.drain.join(timeout=10)


def client(program, mode, middleware, domain, env, extra, prefix=(), timeout=600):
    command = list(prefix) + [program, mode, "--middleware", middleware, "--domain", str(domain)]
    command += [str(argument) for argument in extra]
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"{mode} over {middleware} failed (exit {done.returncode}): "
                           f"{done.stderr[-600:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def service_roundtrip(program, middleware, size, seconds, domain, env, listener=False,
                      prefixes=((), ())):
    with Server(program, middleware, domain, env, listener, prefixes[1]):
        return client(program, "roundtrip", middleware, domain, env,
                      ["--size", size, "--seconds", seconds], prefixes[0])


class CannotCarry(RuntimeError):
    """A payload the middleware cannot carry: the row says so instead of ending the run."""


def anchor_roundtrip(program, size, seconds, domain, env, listener=False, enclave=None,
                     timeout=600, prefixes=((), ())):
    """The Fast DDS anchor's median and p99 round trip (bench/fastdds_anchor.cpp): its pong
    answering on a waiting thread as our server's spin does, or with `listener` on Fast DDS's
    delivery thread; secured with `enclave`."""
    common = ["--domain", str(domain)] + (["--enclave", enclave] if enclave else [])
    pong = subprocess.Popen([*prefixes[1], program, "pong", *common,
                             *(["--listener"] if listener else [])],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        said = []
        for line in pong.stdout:
            if line.strip() == "ready":
                break
            said.append(line)
        else:
            raise RuntimeError(f"the Fast DDS anchor's pong did not start: {''.join(said)[-400:]}")
        threading.Thread(target=lambda: [None for _ in pong.stdout], daemon=True).start()
        try:
            done = subprocess.run(
                [*prefixes[0], program, "ping", *common, "--size", str(size), "--seconds",
                 str(seconds)],
                env=env, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            raise CannotCarry(f"no result within {timeout:.0f} s") from expired
    finally:
        stop(pong)
    if done.returncode == 3:
        raise CannotCarry(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "")
    if done.returncode != 0:
        raise RuntimeError(f"the Fast DDS anchor's ping failed (exit {done.returncode}): "
                           f"{done.stderr[-600:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def perf_works():
    """Whether perf can count this user's own processes' context switches."""
    if shutil.which("perf") is None:
        return False
    done = subprocess.run(["perf", "stat", "-x,", "-e", "context-switches", "true"],
                          capture_output=True, text=True)
    return done.returncode == 0


def perf_counts(path):
    """{event: value} from `perf stat -x,` output."""
    counts = {}
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            fields = line.strip().split(",")
            if len(fields) >= 3 and not line.startswith("#"):
                try:
                    counts[fields[2]] = float(fields[0])
                except ValueError:
                    pass  # "<not counted>"
    return counts


def handoffs(run, directory, name):
    """Context switches and CPU time per round trip of each side of one round trip run: `run`
    takes the two command prefixes (calling side, answering side) and returns its figures. A
    thread woken to take a sample is a switch on its side; taking it on the thread that
    received it is none."""
    paths = [os.path.join(directory, f"{name}.{side}.perf") for side in ("ping", "pong")]
    prefixes = [("perf", "stat", "-x,", "-e", "context-switches,task-clock", "-o", path, "--")
                for path in paths]
    result = run(prefixes)
    count = result["count"]
    row = {"count": count, "median_ns": result["median_ns"]}
    for side, path in zip(("ping", "pong"), paths):
        counts = perf_counts(path)
        row[f"{side}_switches"] = counts.get("context-switches", 0) / count
        row[f"{side}_cpu_ns"] = counts.get("task-clock", 0) * 1e6 / count
    return row


def sweep_roundtrip(program, middleware, size, seconds, domain, env, timeout):
    """service_roundtrip bounded: a size past what the middleware carries shows as a call that
    fails or a run that does not end."""
    with Server(program, middleware, domain, env):
        try:
            return client(program, "roundtrip", middleware, domain, env,
                          ["--size", size, "--seconds", seconds], timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            raise CannotCarry(f"no result within {timeout:.0f} s") from expired


def service_throughput(program, middleware, size, seconds, clients, domain, env):
    with Server(program, middleware, domain, env):
        return client(program, "throughput", middleware, domain, env,
                      ["--size", size, "--seconds", seconds, "--clients", clients])


def service_flood(program, middleware, size, seconds, flooders, domain, env):
    """One client's calls per second alone, then while `flooders` callers of another process
    flood the server: the share it gets of all calls answered meanwhile."""
    one = ["--size", size, "--seconds", seconds, "--clients", 1]
    with Server(program, middleware, domain, env):
        alone = client(program, "throughput", middleware, domain, env, one)
        flood = subprocess.Popen(
            [program, "flood", "--middleware", middleware, "--domain", str(domain), "--size",
             str(size), "--clients", str(flooders)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            if flood.stdout.readline().strip() != "flooding":
                raise RuntimeError(f"the flood over {middleware} did not start")
            under = client(program, "throughput", middleware, domain, env, one)
        finally:
            stop(flood)
        said = flood.stdout.read().strip().splitlines()
        flooded = json.loads(said[-1]) if said else {"calls": 0, "seconds": 1, "failed": 0}
    flood_rate = flooded["calls"] / max(flooded["seconds"], 1e-9)
    good = under["calls_per_second"]
    return {"calls_per_second": good, "alone_calls_per_second": alone["calls_per_second"],
            "flood_calls_per_second": flood_rate,
            "share": good / (good + flood_rate) if good + flood_rate > 0 else 0.0,
            "count": under["count"], "failed": under["failed"], "clients": flooders + 1}


def lossy_roundtrip(script, peer, middleware, config_dir, domain, calls):
    """Median and p99 of `calls` calls across a link losing 20% of its packets (the lossy link
    test's namespaces); None where that cannot run (it needs root)."""
    with tempfile.NamedTemporaryFile(prefix="brenquil-lossy-", mode="r") as output:
        env = dict(os.environ, BRENQUIL_LOSSY_CALLS=str(calls), BRENQUIL_LOSSY_OUTPUT=output.name)
        done = subprocess.run([script, peer, middleware, config_dir, str(domain)], env=env,
                              capture_output=True, text=True, timeout=900)
        if done.returncode == 77:
            log(f"20% loss rows left out: {done.stdout.strip()[-200:]}")
            return None
        if done.returncode != 0:
            raise RuntimeError(f"lossy link over {middleware} failed: {done.stdout[-600:]}")
        said = dict(line.split("=", 1) for line in output.read().splitlines() if "=" in line)
    return {"median_ns": int(said["median_us"]) * 1000, "p99_ns": int(said["p99_us"]) * 1000,
            "count": int(said["calls"]), "late": int(said.get("late", 0))}


def count_service(program, middleware, size, calls, domain, env, directory):
    """Instructions per call of the client process, everything it ran during `calls` calls."""
    # Fair scheduling: valgrind runs one thread at a time, and without it a Fast DDS thread that
    # polls a lock with trylock can keep the one holding it from running for minutes.
    prefix = ["valgrind", "--tool=callgrind", "--quiet", "--fair-sched=yes",
              f"--callgrind-out-file={directory}/service-{middleware}-{size}.%p"]
    with Server(program, MIDDLEWARES[middleware], domain, env):
        try:
            client(program, "roundtrip", MIDDLEWARES[middleware], domain, env,
                   ["--size", size, "--calls", calls], prefix=prefix, timeout=900)
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            log(f"instructions of {middleware} at {size} B not counted: {error}")
            return None
    label = f"service_roundtrip/{MIDDLEWARES[middleware]}/{size}"
    return load_callgrind([directory]).get(label)


def count_ddsperf(size, domain, env, directory, intervals=4):
    """Instructions per round trip of ddsperf ping under callgrind: zeroed just after one of its
    one-second lines and dumped just after the `intervals`-th line that follows, divided by the
    round trips those lines count. Both commands lag their line alike, so the window and the
    intervals it is divided by stay aligned to within that lag's jitter."""
    out_file = f"{directory}/ddsperf-{size}.out"
    pong = subprocess.Popen(["ddsperf", "-i", str(domain), "pong"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ping = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--quiet", f"--callgrind-out-file={out_file}",
         "ddsperf", "-D", str(intervals + 30), "-i", str(domain), "ping", "size", str(size)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    counted = []
    try:
        seen = 0
        for line in ping.stdout:
            interval = ddsperf_intervals([line])
            if not interval:
                continue
            seen += 1
            if seen == 2:  # the first interval holds discovery and warming up
                subprocess.run(["callgrind_control", "-z", str(ping.pid)], env=env, check=True,
                               capture_output=True)
            elif seen > 2:
                counted.append(interval[0][-1])  # round trips, each a ping and its pong
                if len(counted) == intervals:
                    subprocess.run(["callgrind_control", "-d", str(ping.pid)], env=env,
                                   check=True, capture_output=True)
                    break
    finally:
        stop(ping)
        stop(pong)
    if len(counted) < intervals:
        raise RuntimeError(f"ddsperf ping size {size} under callgrind printed too few intervals")
    instructions = None
    for name in sorted(os.listdir(directory)):
        if not name.startswith(os.path.basename(out_file) + "."):
            continue
        with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as stream:
            text = stream.read()
        if "desc: Trigger: dump" in text:
            instructions = dump_instructions(text)
    if instructions is None:
        raise RuntimeError(f"ddsperf ping size {size}: callgrind wrote no dump")
    return instructions / sum(counted)


class Plain:
    """Runs as they come: every participant unsecured."""

    def __init__(self, env):
        self.env = env

    def environments(self, domain):
        """(the service's environment, ddsperf's) for a run in `domain`."""
        return self.env, self.env

    def enclave(self, domain):
        """The Fast DDS anchor's enclave directory: none."""
        return None


class Secured:
    """Every participant authenticated, its messages signed and encrypted as ROS 2's default
    governance has them: for each run a keystore of the run's domain with the enclave "/bench" of
    role all (every topic, so ddsperf's too). The service takes it through the ROS_SECURITY_*
    variables, ddsperf through a Cyclone configuration with a Security section naming the same
    files, merged after the loopback one."""

    ENCLAVE = "/bench"
    FILES = ("identity_ca.cert.pem", "cert.pem", "key.pem", "permissions_ca.cert.pem",
             "governance.p7s", "permissions.p7s")

    def __init__(self, env, tool, directory):
        self.env, self.tool, self.directory = env, tool, directory

    def enclave(self, domain):
        """The enclave directory the Fast DDS anchor takes, in the keystore of `domain`."""
        self.environments(domain)
        return os.path.abspath(os.path.join(self.directory, f"keystore-{domain}", "enclaves",
                                            self.ENCLAVE.strip("/")))

    def environments(self, domain):
        keystore = os.path.join(self.directory, f"keystore-{domain}")
        if not os.path.isdir(keystore):
            for step in (["create-keystore", keystore, "--domain", str(domain)],
                         ["create-enclave", keystore, self.ENCLAVE, "--role", "all",
                          "--domain", str(domain)]):
                done = subprocess.run([self.tool, "security"] + step, env=self.env,
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    raise RuntimeError(f"{self.tool} security {' '.join(step)} failed: "
                                       f"{(done.stdout + done.stderr).strip()[-300:]}")
        enclave = os.path.join(keystore, "enclaves", self.ENCLAVE.strip("/"))
        files = {name: os.path.join(enclave, name) for name in self.FILES}
        missing = [path for path in files.values() if not os.path.exists(path)]
        if missing:
            raise RuntimeError(f"the enclave lacks {', '.join(missing)}")
        service = dict(self.env)
        service.update({"ROS_SECURITY_ENABLE": "true", "ROS_SECURITY_STRATEGY": "Enforce",
                        "ROS_SECURITY_KEYSTORE": keystore,
                        "ROS_SECURITY_ENCLAVE_OVERRIDE": self.ENCLAVE})
        config = os.path.join(keystore, "ddsperf-security.xml")
        with open(config, "w", encoding="utf-8") as stream:
            stream.write(f"""<CycloneDDS xmlns="https://cdds.io/config">
  <Domain Id="any">
    <Security>
      <Authentication>
        <Library path="dds_security_auth" initFunction="init_authentication"
                 finalizeFunction="finalize_authentication"/>
        <IdentityCA>file:{files['identity_ca.cert.pem']}</IdentityCA>
        <IdentityCertificate>file:{files['cert.pem']}</IdentityCertificate>
        <PrivateKey>file:{files['key.pem']}</PrivateKey>
      </Authentication>
      <AccessControl>
        <Library path="dds_security_ac" initFunction="init_access_control"
                 finalizeFunction="finalize_access_control"/>
        <PermissionsCA>file:{files['permissions_ca.cert.pem']}</PermissionsCA>
        <Governance>file:{files['governance.p7s']}</Governance>
        <Permissions>file:{files['permissions.p7s']}</Permissions>
      </AccessControl>
      <Cryptographic>
        <Library path="dds_security_crypto" initFunction="init_crypto"
                 finalizeFunction="finalize_crypto"/>
      </Cryptographic>
    </Security>
  </Domain>
</CycloneDDS>
""")
        ddsperf = dict(self.env)
        ddsperf["CYCLONEDDS_URI"] = f"{self.env['CYCLONEDDS_URI']},file://{config}"
        return service, ddsperf


def median_of_rounds(runs):
    return {
        "median_ns": statistics.median(run["median_ns"] for run in runs),
        "p99_ns": statistics.median(run["p99_ns"] for run in runs),
        "count": sum(run["count"] for run in runs),
        "rounds": len(runs),
        **({"busy": statistics.median(run["busy"] for run in runs)}
           if all("busy" in run for run in runs) else {}),
    }


def sweep_sizes(text):
    """"16-16777216" as every doubling from the first to the last, or a list "16,4096"."""
    if "-" in text:
        low, high = (int(part) for part in text.split("-"))
        if low < 1 or high < low:
            raise ValueError(f"a size sweep from {low} to {high} bytes has no doublings")
        sizes = []
        while low <= high:
            sizes.append(low)
            low *= 2
        return sizes
    return [int(size) for size in text.split(",") if size]


def carried(run, what, size):
    """run() as a sweep row: its result, or what it could not do at this size: not carried (a
    write refused, no result within the bound) or failed (anything else, such as figures that
    fail their check or a program that ended without its JSON line)."""
    try:
        return run()
    except (CannotCarry, subprocess.TimeoutExpired) as error:
        reason = " ".join(str(error).split())[:160] or type(error).__name__
        log(f"{what} at {size} B: not carried ({reason})")
        return {"cannot_carry": reason}
    except (RuntimeError, ValueError, IndexError) as error:
        reason = " ".join(str(error).split())[:160] or type(error).__name__
        log(f"{what} at {size} B: failed ({reason})")
        return {"failed": reason}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="brenquil_bench_service")
    parser.add_argument("--anchor", help="brenquil_bench_fastdds_anchor, Fast DDS's own anchor")
    parser.add_argument("--config-dir", required=True, help="the loopback configurations")
    parser.add_argument("--out", required=True, help="the JSON to write")
    parser.add_argument("--sizes", default="16,4096,262144")
    parser.add_argument("--middlewares", default="cyclonedds,fastdds")
    parser.add_argument("--seconds", type=float, default=3.0, help="per round trip run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clients", default="1,2,4,8,16",
                        help="the counts of clients calling at once, one run each")
    parser.add_argument("--throughput-seconds", type=float, default=3.0)
    parser.add_argument("--throughput-size", type=int, default=16)
    parser.add_argument("--sweep-sizes", default="",
                        help="payloads of the size sweep: FIRST-LAST doubling, or a list "
                             "(none by default)")
    parser.add_argument("--sweep-seconds", type=float, default=1.0)
    parser.add_argument("--sweep-timeout", type=float, default=120.0,
                        help="seconds a sweep run may take before its size counts as not carried")
    parser.add_argument("--count-calls", type=int, default=0,
                        help="calls per client counted under callgrind (0: no counts)")
    parser.add_argument("--callgrind-dir", help="where the counting runs' dumps go")
    parser.add_argument("--security-tool", help="brenquil_interfaces_dds, for the secured rows")
    parser.add_argument("--domains", default="166-209", help="DDS domains the runs take in turn")
    parser.add_argument("--flooders", type=int, default=2,
                        help="callers flooding the server while one more calls")
    parser.add_argument("--lossy-script", help="test/dds/lossy_link/lossy_link.sh")
    parser.add_argument("--lossy-peer", help="dds_peer, the lossy link's server and client")
    parser.add_argument("--lossy-calls", type=int, default=200)
    parser.add_argument("--handoffs-size", type=int, default=16,
                        help="payload of the runs counting each side's context switches under "
                             "perf stat (0: none; left out without perf)")
    parser.add_argument("--no-ddsperf", action="store_true",
                        help="leave out the baseline (a smoke run: it needs three seconds a size)")
    args = parser.parse_args()

    sizes = [int(size) for size in args.sizes.split(",")]
    middlewares = [name for name in args.middlewares.split(",") if name]
    client_counts = [int(count) for count in args.clients.split(",") if count]
    if any(count < 1 for count in client_counts):
        parser.error("--clients takes counts of one or more")
    try:
        sweep = sweep_sizes(args.sweep_sizes)
    except ValueError as error:
        parser.error(f"--sweep-sizes: {error}")
    if any(size < 0 for size in sizes + sweep):
        parser.error("payload sizes are counts of bytes, zero or more")
    anchor = args.anchor if "fastdds" in middlewares else None
    first, last = (int(part) for part in args.domains.split("-"))
    domains = Domains(first, last)
    env = dict(os.environ)
    env["CYCLONEDDS_URI"] = f"file://{args.config_dir}/cyclonedds.xml"
    env["FASTRTPS_DEFAULT_PROFILES_FILE"] = f"{args.config_dir}/fastdds.xml"
    for name in ("ROS_SECURITY_ENABLE", "ROS_SECURITY_ENCLAVE_OVERRIDE", "RMW_IMPLEMENTATION"):
        env.pop(name, None)

    scratch = tempfile.TemporaryDirectory(prefix="brenquil-bench-")
    setups = [("roundtrip", Plain(env))]
    if args.security_tool:
        secured = Secured(env, args.security_tool, scratch.name)
        try:
            secured.environments(domains.first)
            setups.append(("roundtrip_secured", secured))
        except RuntimeError as error:
            log(f"secured rows left out: {error}")

    runs = {}
    for round_index in range(args.rounds):
        for operation, setup in setups:
            for size in sizes:
                log(f"{operation} round {round_index + 1}/{args.rounds}, {size} B: "
                    f"{'' if args.no_ddsperf else 'ddsperf (listener, waitset), '}"
                    f"{'Fast DDS anchor (waiting, listener), ' if anchor else ''}"
                    f"{', '.join(middlewares)}")
                if not args.no_ddsperf:
                    domain = domains.take()
                    runs.setdefault((operation, "ddsperf", size), []).append(ddsperf_roundtrip(
                        size, args.seconds, domain, setup.environments(domain)[1]))
                    domain = domains.take()
                    runs.setdefault((operation, "ddsperf_waitset", size), []).append(
                        ddsperf_roundtrip(size, args.seconds, domain,
                                          setup.environments(domain)[1], ("waitset",)))
                if anchor:
                    for variant, listener in (("fastdds_anchor", False),
                                              ("fastdds_anchor_listener", True)):
                        domain = domains.take()
                        runs.setdefault((operation, variant, size), []).append(anchor_roundtrip(
                            anchor, size, args.seconds, domain, setup.environments(domain)[0],
                            listener, setup.enclave(domain)))
                # Each middleware with a spinning server (against ddsperf waitset) and a
                # listener server (against ddsperf's default, which answers on its listener).
                for middleware in middlewares:
                    for listener in (False, True):
                        domain = domains.take()
                        variant = f"{middleware}_listener" if listener else middleware
                        runs.setdefault((operation, variant, size), []).append(service_roundtrip(
                            args.program, MIDDLEWARES[middleware], size, args.seconds, domain,
                            setup.environments(domain)[0], listener))

    rows = []
    for (operation, variant, size), results in runs.items():
        row = {"operation": operation, "variant": variant, "size": size}
        row.update(median_of_rounds(results))
        rows.append(row)

    # Growth with the payload: one run of each at every size, the anchors beside, and a size a
    # run cannot do within the bound marked as not carried, with why.
    for size in sweep:
        log(f"size sweep, {size} B: {'' if args.no_ddsperf else 'ddsperf (waitset), '}"
            f"{'Fast DDS anchor, ' if anchor else ''}{', '.join(middlewares)}")
        seconds, bound = args.sweep_seconds, args.sweep_timeout
        variants = []
        # Each anchor in the mode our server's spin matches, as the round trip rows hold them.
        if not args.no_ddsperf:
            variants.append(("ddsperf_waitset", lambda domain: ddsperf_roundtrip(
                size, seconds, domain, env, ("waitset",))))
        if anchor:
            variants.append(("fastdds_anchor", lambda domain: anchor_roundtrip(
                anchor, size, seconds, domain, env, timeout=bound)))
        for middleware in middlewares:
            variants.append((middleware, lambda domain, middleware=middleware: sweep_roundtrip(
                args.program, MIDDLEWARES[middleware], size, seconds, domain, env, bound)))
        for variant, run in variants:
            domain = domains.take()
            rows.append({"operation": "roundtrip_sweep", "variant": variant, "size": size,
                         **carried(lambda: run(domain), variant, size)})

    # Where the round trip's time goes between threads: each side's context switches and CPU
    # time per round trip, every anchor and middleware in both modes, one run each.
    if args.handoffs_size > 0 and not perf_works():
        log("hand-offs left out: perf stat cannot count context switches here")
    elif args.handoffs_size > 0:
        size, seconds = args.handoffs_size, args.seconds
        variants = []
        if not args.no_ddsperf:
            for variant, trigger in (("ddsperf", ()), ("ddsperf_waitset", ("waitset",))):
                variants.append((variant, lambda prefixes, trigger=trigger:
                                 ddsperf_roundtrip(size, seconds, domains.take(), env, trigger,
                                                   prefixes)))
        if anchor:
            for variant, listener in (("fastdds_anchor", False),
                                      ("fastdds_anchor_listener", True)):
                variants.append((variant, lambda prefixes, listener=listener: anchor_roundtrip(
                    anchor, size, seconds, domains.take(), env, listener, prefixes=prefixes)))
        for middleware in middlewares:
            for listener in (False, True):
                variants.append((f"{middleware}_listener" if listener else middleware,
                                 lambda prefixes, middleware=middleware, listener=listener:
                                 service_roundtrip(args.program, MIDDLEWARES[middleware], size,
                                                   seconds, domains.take(), env, listener,
                                                   prefixes)))
        log(f"hand-offs, {size} B: {', '.join(variant for variant, _ in variants)}")
        for variant, run in variants:
            rows.append({"operation": "handoffs", "variant": variant, "size": size,
                         **handoffs(run, scratch.name, variant)})

    if args.count_calls:
        directory = args.callgrind_dir or scratch.name
        os.makedirs(directory, exist_ok=True)
        by_key = {(row["operation"], row["variant"], row["size"]): row for row in rows}
        for size in sizes:
            # Fewer calls of the largest payloads: each is long and alike under callgrind.
            calls = max(20, args.count_calls * 4096 // max(size, 4096))
            log(f"counting instructions, {size} B: ddsperf, {', '.join(middlewares)}")
            if not args.no_ddsperf:
                by_key[("roundtrip", "ddsperf", size)]["instructions"] = count_ddsperf(
                    size, domains.take(), env, directory)
            for middleware in middlewares:
                by_key[("roundtrip", middleware, size)]["instructions"] = count_service(
                    args.program, middleware, size, calls, domains.take(), env, directory)

    for middleware in middlewares:
        for clients in client_counts:
            log(f"calls per second, {clients} clients over {middleware}")
            result = service_throughput(args.program, MIDDLEWARES[middleware],
                                        args.throughput_size, args.throughput_seconds, clients,
                                        domains.take(), env)
            rows.append({"operation": f"calls_{clients}_clients", "variant": middleware,
                         "size": args.throughput_size, **result})

    for middleware in middlewares:
        log(f"one caller's calls per second, alone and while {args.flooders} callers flood the "
            f"server, over {middleware}")
        result = service_flood(args.program, MIDDLEWARES[middleware], args.throughput_size,
                               args.throughput_seconds, args.flooders, domains.take(), env)
        rows.append({"operation": "calls_under_flood", "variant": middleware,
                     "size": args.throughput_size, **result})

    if args.lossy_script and args.lossy_peer:
        for middleware in middlewares:
            log(f"round trips through 20% loss, {args.lossy_calls} calls over {middleware}")
            result = lossy_roundtrip(args.lossy_script, args.lossy_peer, MIDDLEWARES[middleware],
                                     args.config_dir, domains.take(), args.lossy_calls)
            if result is None:
                break
            rows.append({"operation": "roundtrip_20pct_loss", "variant": middleware,
                         "size": 0, **result})

    with open(args.out, "w", encoding="utf-8") as stream:
        json.dump({"rows": rows}, stream, indent=1)


if __name__ == "__main__":
    main()
