#!/usr/bin/env python3
"""The shipped alert rules and dashboard against a real Prometheus and a real driver.

Starts the driver with a simulated station and the reference T8 server, and Debian's
prometheus scraping it every second with the shipped rules (their `for:` durations
shortened here, not in the shipped file). Then:

  1. every rule loads and evaluates without error;
  2. the T8 server goes away: OrvelgateT8LinkDown fires; it comes back: the alert resolves;
  3. the station goes silent (stopped): OrvelgateStationLost fires; it speaks again: resolved;
  4. the driver ends: OrvelgateDriverDown fires; it starts again: resolved; two more
     restarts: OrvelgateRestartingOften fires;
  5. every query of every dashboard panel, with the template variables set to the running
     driver, evaluates without error and returns something.

Each wait is bounded; the times each step took are printed. Everything listens on
loopback on free ports. Exit status 0: all passed; 1: a step failed; 77: prometheus is
not installed (skipped).

Usage: prometheus_e2e.py BUILD_DIR RULES_FILE DASHBOARD_FILE
"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

STEP_LIMIT_S = 60        # the longest any one wait may take
SHORTENED_FOR = "2s"     # every rule's `for:` in the copy Prometheus loads
ATTENTION = "00:00:03"   # the station counts as lost after 3 s of silence
RATE_WINDOW = "30s"      # what the dashboard's $__rate_interval becomes
# The alerts this check brings about, with the labels they must carry.
T8_LINK_DOWN = ("OrvelgateT8LinkDown", {"link": "t8", "severity": "critical"})
STATION_LOST = ("OrvelgateStationLost", {"severity": "critical"})
DRIVER_DOWN = ("OrvelgateDriverDown", {"severity": "critical"})
RESTARTING_OFTEN = ("OrvelgateRestartingOften", {"severity": "warning"})


class Failed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, limit=STEP_LIMIT_S, every=0.2):
    """Calls predicate until it returns something true; returns (that, seconds taken)."""
    start = time.monotonic()
    while True:
        result = predicate()
        if result:
            return result, time.monotonic() - start
        if time.monotonic() - start > limit:
            raise Failed(f"{what}: not within {limit} s")
        time.sleep(every)


def ready_line(process, output_path, what):
    """The text after 'READY ' in a process's output, once it printed it."""
    def read():
        if process.poll() is not None:
            raise Failed(f"{what} ended (status {process.returncode}): {open(output_path).read()}")
        with open(output_path) as f:
            for line in f:
                if line.startswith("READY "):
                    return line[len("READY "):].strip()
        return None
    return wait_for(f"{what} READY line", read, limit=20)[0]


def die_with_this_check():
    """In a child before it runs: SIGKILL when this check ends, however it ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Processes:
    """The children of this check, each ended (SIGTERM, then SIGKILL) on close."""

    def __init__(self, folder):
        self.folder = folder
        self.running = []

    def start(self, name, args, **options):
        output = os.path.join(self.folder, name + ".out")
        with open(output, "a") as out:
            process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, preexec_fn=die_with_this_check,
                                       **options)
        self.running.append(process)
        return process, output

    def end(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGCONT)
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)

    def close(self):
        for process in reversed(list(self.running)):
            self.end(process)


class Prometheus:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def get(self, path, **params):
        url = self.base + path
        if params:
            url += "?" + urllib.parse.urlencode(params)
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                return json.load(answer)
        except urllib.error.HTTPError as error:  # a bad query: 400 with a JSON body
            return json.load(error)

    def is_ready(self):
        try:
            with urllib.request.urlopen(self.base + "/-/ready", timeout=2) as answer:
                return answer.status == 200
        except OSError:
            return False

    def query(self, expr):
        return self.get("/api/v1/query", query=expr)

    def has(self, expr):
        answer = self.query(expr)
        return answer.get("status") == "success" and bool(answer["data"]["result"])

    def alert_state(self, name, labels):
        """'firing', 'pending' or None for the alert of that name with those labels."""
        states = [a["state"] for a in self.get("/api/v1/alerts")["data"]["alerts"]
                  if a["labels"].get("alertname") == name
                  and all(a["labels"].get(k) == v for k, v in labels.items())]
        if "firing" in states:
            return "firing"
        return states[0] if states else None


def shortened_rules(rules_path, folder):
    """The shipped rules with every `for:` made SHORTENED_FOR, in folder."""
    with open(rules_path) as f:
        text = f.read()
    text, count = re.subn(r"(?m)^(\s+for:)\s*\S+\s*$", rf"\1 {SHORTENED_FOR}", text)
    if count == 0:
        raise Failed(f"{rules_path}: no `for:` to shorten")
    path = os.path.join(folder, "rules.yml")
    with open(path, "w") as f:
        f.write(text)
    return path


def write_driver_ini(folder, pty, t8_port, metrics_port):
    with open(os.path.join(folder, "orvelgate.ini"), "w") as f:
        f.write(f"""[main]
ComPort=COM3
PathForSoob=
SendT8=1
SendT7=0
Attention={ATTENTION}

[ServerHost]
Address=127.0.0.1
Port={t8_port}

[ports]
COM3={pty}

[metrics]
Port={metrics_port}
""")


def write_prometheus_config(folder, rules, metrics_port):
    path = os.path.join(folder, "prometheus.yml")
    with open(path, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - {rules}
scrape_configs:
  - job_name: orvelgate
    static_configs:
      - targets: ['127.0.0.1:{metrics_port}']
""")
    return path


def without_clock_rights(args):
    """As root, the driver runs without CAP_SYS_TIME: nothing it is told may set the clock."""
    if os.geteuid() == 0:
        return ["setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time", "--"] + args
    return args


class Rig:
    """The driver, its peers and Prometheus, in a temporary folder."""

    def __init__(self, build, rules_path, folder):
        self.build = build
        self.folder = folder
        self.processes = Processes(folder)
        self.rules = shortened_rules(rules_path, folder)
        self.metrics_port = free_port()
        self.prometheus_port = free_port()
        self.prometheus = Prometheus(self.prometheus_port)
        self.instance = f"127.0.0.1:{self.metrics_port}"

    def start_t8_server(self, port=0):
        program = os.path.join(self.build, "tools/t8-server/t8-server")
        process, output = self.processes.start("t8-server",
                                               [program, "--port", str(port), "--quiet"])
        return process, int(ready_line(process, output, "t8-server"))

    def start(self):
        self.t8, self.t8_port = self.start_t8_server()
        frames = os.path.join(self.folder, "frames.txt")
        with open(frames, "w") as f:
            f.write("ascii,group=1,object=0123,code=E1\ngb,object=42,group=3,code=BA\nsleep 500\n")
        station_sim = os.path.join(self.build, "tools/station-sim/station-sim")
        self.station, output = self.processes.start(
            "station", [station_sim, "--pty", "--burst", "--wait-open", "30000", "--repeat", "0",
                        "--quiet", "--script", frames])
        pty = ready_line(self.station, output, "station-sim")
        write_driver_ini(self.folder, pty, self.t8_port, self.metrics_port)
        os.mkdir(os.path.join(self.folder, "runtime"), 0o700)
        self.start_driver()
        config = write_prometheus_config(self.folder, self.rules, self.metrics_port)
        self.processes.start("prometheus", [
            "prometheus", f"--config.file={config}",
            f"--storage.tsdb.path={os.path.join(self.folder, 'data')}",
            f"--web.listen-address=127.0.0.1:{self.prometheus_port}", "--log.level=warn"])
        wait_for("prometheus ready", self.prometheus.is_ready)

    def start_driver(self):
        runtime = os.path.join(self.folder, "runtime")
        environment = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)
        environment.pop("NOTIFY_SOCKET", None)
        driver = os.path.join(self.build, "src/app/orvelgate")
        self.driver, _ = self.processes.start("driver", without_clock_rights([driver]),
                                              cwd=self.folder, env=environment)

    def check_driver_runs(self):
        if self.driver.poll() is not None:
            raise Failed(f"the driver ended (status {self.driver.returncode})")


def step(title, action):
    print(f"--- {title}", flush=True)
    action()


def check_rules_load(rig):
    def all_evaluated():
        groups = rig.prometheus.get("/api/v1/rules")["data"]["groups"]
        rules = [r for g in groups for r in g["rules"]]
        if not rules or any(r.get("lastEvaluation", "").startswith("0001") for r in rules):
            return None
        return rules
    rules, _ = wait_for("every rule evaluated once", all_evaluated)
    bad = [f"{r['name']}: {r.get('lastError')}" for r in rules if r["health"] != "ok"]
    if bad:
        raise Failed("rules that do not evaluate: " + "; ".join(bad))
    # What an operator is paged with: a severity, and what to read and check first.
    for rule in rules:
        missing = [k for k in ("summary", "description", "check_first")
                   if not rule["annotations"].get(k)]
        severity = rule["labels"].get("severity")
        if severity not in ("critical", "warning") or missing:
            raise Failed(f"{rule['name']}: severity {severity}, lacks {missing}")
    print(f"{len(rules)} rules loaded, every one evaluates and has a severity, summary, "
          "description and check_first")


def wait_alert(rig, name, labels, wanted, what, floor="", driver_runs=True):
    """Waits until the alert for this driver (and labels) fires, or is gone ("resolved")."""
    labels = dict(labels, instance=rig.instance, job="orvelgate")
    def reached():
        if driver_runs:
            rig.check_driver_runs()
        state = rig.prometheus.alert_state(name, labels)
        return (state == "firing") if wanted == "firing" else (state is None)
    _, took = wait_for(f"{name} {wanted} after {what}", reached)
    print(f"{name} {wanted} {took:.1f} s after {what}{floor}", flush=True)
    return took


def check_t8_link_down(rig):
    up = f'orvelgate_link_up{{link="t8",instance="{rig.instance}"}} == 1'
    def link_up():
        rig.check_driver_runs()
        return rig.prometheus.has(up)
    _, took = wait_for("the T8 link up in Prometheus", link_up)
    print(f"T8 link up in Prometheus after {took:.1f} s")
    rig.processes.end(rig.t8)
    wait_alert(rig, *T8_LINK_DOWN, "firing", "the T8 server ended",
               f" (no sooner than its for: {SHORTENED_FOR})")
    # The same port again, as a restarted server would take it.
    def restarted():
        try:
            rig.t8, _ = rig.start_t8_server(rig.t8_port)
            return True
        except Failed:
            return False
    wait_for("the T8 server listening again", restarted, limit=20, every=0.5)
    wait_alert(rig, *T8_LINK_DOWN, "resolved", "the T8 server came back")


def check_station_lost(rig):
    online = f'orvelgate_station_online{{instance="{rig.instance}"}} == 1'
    # The station may have counted as lost before the driver had its port open: once it
    # is heard, the alert that this left must be gone before the station goes silent.
    def heard():
        rig.check_driver_runs()
        return (rig.prometheus.has(online)
                and rig.prometheus.alert_state(*STATION_LOST) is None)
    wait_for("the station online in Prometheus, and no station alert", heard)
    rig.station.send_signal(signal.SIGSTOP)
    wait_alert(rig, *STATION_LOST, "firing", "the station went silent",
               f" (Attention {ATTENTION} after the last frame, then its for: {SHORTENED_FOR})")
    rig.station.send_signal(signal.SIGCONT)
    wait_alert(rig, *STATION_LOST, "resolved", "the station spoke again")


def restarts_seen(rig):
    """How many start times of the driver Prometheus has seen change."""
    answer = rig.prometheus.query(
        f'changes(process_start_time_seconds{{instance="{rig.instance}"}}[1h])')
    result = answer.get("data", {}).get("result", [])
    return int(float(result[0]["value"][1])) if result else 0


def check_driver_down(rig):
    """The driver ends and starts again: down, then up; then restarted till it is too often."""
    rig.processes.end(rig.driver)
    wait_alert(rig, *DRIVER_DOWN, "firing", "the driver ended",
               f" (no sooner than its for: {SHORTENED_FOR})", driver_runs=False)
    rig.start_driver()
    wait_alert(rig, *DRIVER_DOWN, "resolved", "the driver started again")
    wait_for("the new start time in Prometheus", lambda: restarts_seen(rig) >= 1)
    if rig.prometheus.alert_state(*RESTARTING_OFTEN) is not None:
        raise Failed("OrvelgateRestartingOften is active after one restart")
    for seen in (2, 3):
        rig.processes.end(rig.driver)
        rig.start_driver()
        wait_for(f"restart {seen} in Prometheus", lambda: restarts_seen(rig) >= seen)
    wait_alert(rig, *RESTARTING_OFTEN, "firing", "the third restart")


def dashboard_queries(dashboard_path, instance):
    """(panel title, expression) for every target of every panel, variables replaced."""
    with open(dashboard_path) as f:
        dashboard = json.load(f)
    replace = {"$instance": instance, "${instance}": instance, "$__rate_interval": RATE_WINDOW}
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            expr = target["expr"]
            for variable, value in sorted(replace.items(), key=lambda kv: -len(kv[0])):
                expr = expr.replace(variable, value)
            if "$" in expr:
                raise Failed(f"panel {panel['title']!r}: a variable left in {expr}")
            yield panel["title"], expr


def check_dashboard(rig, dashboard_path):
    # Every series a panel shows has been scraped for a while once the steps above ran.
    queries = list(dashboard_queries(dashboard_path, rig.instance))
    empty = []
    for title, expr in queries:
        answer = rig.prometheus.query(expr)
        if answer.get("status") != "success":
            raise Failed(f"panel {title!r}: {expr}: {answer.get('error')}")
        if not answer["data"]["result"]:
            empty.append(f"{title!r}: {expr}")
    if empty:
        raise Failed("panel queries that return nothing while the driver runs:\n  "
                     + "\n  ".join(empty))
    print(f"{len(queries)} dashboard queries, each with a result for {rig.instance}")


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    build, rules_path, dashboard_path = (os.path.abspath(a) for a in sys.argv[1:])
    if shutil.which("prometheus") is None:
        print("prometheus is not installed (Debian package prometheus): skipped")
        return 77
    # ctest's time-out (SIGTERM) still ends the children in order.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    folder = tempfile.mkdtemp(prefix="orvelgate-prometheus-")
    rig = Rig(build, rules_path, folder)
    began = time.monotonic()
    try:
        rig.start()
        step("the shipped rules in Prometheus", lambda: check_rules_load(rig))
        step("T8 link down and back", lambda: check_t8_link_down(rig))
        step("station silent and back", lambda: check_station_lost(rig))
        step("driver ended and started again, and again", lambda: check_driver_down(rig))
        step("dashboard queries", lambda: check_dashboard(rig, dashboard_path))
        rig.check_driver_runs()
    except Failed as failure:
        print(f"FAIL: {failure} (the folder {folder} keeps what the check left)")
        for name in ("driver", "t8-server", "station", "prometheus"):
            path = os.path.join(folder, name + ".out")
            if os.path.exists(path):
                print(f"--- {name} output (last lines)")
                with open(path, errors="replace") as f:
                    print("".join(f.readlines()[-20:]))
        return 1
    finally:
        rig.processes.close()
        print(f"whole check: {time.monotonic() - began:.1f} s")
    shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
