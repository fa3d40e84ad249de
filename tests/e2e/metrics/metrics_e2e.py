#!/usr/bin/python3
"""The service's metrics and health endpoint and its JSON log, end to end.

Runs the built binary against the rig's broker and an aiosmtpd server, with a real
Prometheus 2.42 (the Debian package) scraping the endpoint every second and evaluating the
alert rules of deploy/:

  1. JSON run (LOG_FORMAT=json, METRICS_ADDR set): requests sent, one refused at RCPT once
     and sent on the retry, two undecodable ones rejected; the endpoint under bad requests,
     1,000 connections at once and a client that sends a byte a second, while the requests
     still go through; `promtool check metrics` on a scrape; the sent count read back from
     Prometheus's query API equals what the SMTP server received; the broker closes the
     connection: /healthz turns 503, email_broker_connected drops to 0 in Prometheus and the
     broker alert fires; SIGTERM.
  2. Text run: the same requests, the default log format and no METRICS_ADDR. Every JSON
     line of run 1 parses with Python's json module and the "msg" of each equals the text
     line of run 2 in the same place.
  3. Retry run (RETRY_LIMIT=2, RETRY_DELAYS=1s, LOG_FORMAT=json, METRICS_ADDR set): a copy
     the broker took for a later attempt counts as requeued, a request parked in
     "<queue>.failed" (at its first failure of its own, or undecodable) as rejected, each
     failure at its stage; the lines of the moves carry the same outcome.
  4. Reconnection run (RABBITMQ_RECONNECT=true, METRICS_ADDR set): the broker closes the
     connection while the vhost refuses the service: /healthz and /readyz answer 503 with
     the reason and email_broker_connected is 0 until access returns; then 200 again,
     email_broker_connected 1 and email_broker_reconnects_total 1, and requests go
     through; a second close counts 2.
  5. Readiness run (RABBITMQ_RECONNECT=true, METRICS_ADDR set): while the broker's port
     still refuses connections at start, /readyz answers 503 "not consuming yet"; once it
     listens, 200; after SIGTERM, while a send is held in DATA, /readyz answers 503
     "stopping" and /healthz 200, and the held send still completes before exit 0.
  6. Keep-alive run (SMTP_KEEPALIVE=true, METRICS_ADDR set): the same requests over one
     kept connection; a submission is counted once in email_smtp_duration_seconds (from
     MAIL, or the connect that opened the connection, to the end of its transaction), and
     the refused RCPT keeps its stage.
  7. Relays run (SMTP_RELAYS with a first relay where nothing listens and aiosmtpd as the
     second, METRICS_ADDR set): every request goes through the second; the first's series
     say it is down and failed; /readyz 200 while the second is up, 503 "every SMTP relay is
     down" once it stops too, and the request that found both down is not lost.

usage: metrics_e2e.py SERVICE_BINARY RULES_FILE   (RIG_DIR in the environment)
"""
import asyncio
import datetime
import json
import logging
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import warnings
import zoneinfo

import pika
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

# aiosmtpd warns about AUTH without TLS (what the loopback test wants) on every session.
warnings.filterwarnings("ignore")
logging.getLogger("mail.log").setLevel(logging.ERROR)

WAIT = 60  # seconds: the bound of every wait for a condition, never a speed budget
REQUESTS = 12
RETRIED = "retry@example.com"


def fail(text):
    print("FAILED:", text, flush=True)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def wait_for(what, probe, wait=WAIT):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            env[key] = value
    return env


class Broker:
    def __init__(self):
        self.env = read_env(os.path.join(os.environ["RIG_DIR"], "broker", "broker.env"))

    def ctl(self, *args):
        subprocess.run(["bash", self.env["RIG_SCRIPT"], "ctl", self.env["RIG_BROKER_DIR"], *args], check=True,
                       stdout=subprocess.DEVNULL)

    def url(self, vhost):
        return "amqp://guest:guest@127.0.0.1:%s/%s" % (self.env["RIG_AMQP_PORT"], urllib.parse.quote(vhost, safe=""))


class Smtp:
    """aiosmtpd on loopback without TLS, AUTH PLAIN for one user (the service sends
    credentials in plain text only to loopback); refuses RCPT of RETRIED the first time.
    With hold set, DATA sets `in_data` and waits for `release` before it answers."""

    def __init__(self, hold=False):
        self.received = []
        self.refused = 0
        self.hold = hold
        self.in_data = threading.Event()
        self.release = threading.Event()
        outer = self

        class Handler:
            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                if address == RETRIED and outer.refused == 0:
                    outer.refused += 1
                    return "451 4.7.1 try again later"
                envelope.rcpt_tos.append(address)
                return "250 2.1.5 ok"

            async def handle_DATA(self, server, session, envelope):
                if outer.hold:
                    outer.in_data.set()
                    await asyncio.get_running_loop().run_in_executor(None, outer.release.wait)
                outer.received.extend(envelope.rcpt_tos)
                return "250 2.0.0 queued"

        def authenticate(server, session, envelope, mechanism, auth_data):
            ok = mechanism == "PLAIN" and auth_data.login == b"velmora" and auth_data.password == b"secret"
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        self.controller = Controller(Handler(), hostname="127.0.0.1", port=free_port(), authenticator=authenticate,
                                     auth_required=True, auth_require_tls=False)
        self.controller.start()
        self.port = self.controller.port

    def stop(self):
        self.controller.stop()


def request(to):
    return json.dumps({
        "to": to, "subject": "Confirm your e-mail address", "timestamp": "2026-12-15T09:30:00Z",
        "from": "accounts@velmora.example", "senderName": "Velmora", "firstName": "Ada", "lastName": "Lovelace",
        "userName": "ada", "email": to, "userType": "student",
        "confirmationLink": "https://velmora.example/confirm?token=3f9a1c77e2", "templateType": "email_confirmation"})


def publish(url, queue, bodies):
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.queue_declare(queue, durable=True)
    channel.confirm_delivery()
    for body in bodies:
        channel.basic_publish("", queue, body, pika.BasicProperties(delivery_mode=2))
    connection.close()


def request_of_type(to, template_type):
    body = json.loads(request(to))
    body["templateType"] = template_type
    return json.dumps(body)


def bodies():
    """The requests of both runs, in order: a retried one, two undecodable, the rest plain."""
    out = [request(RETRIED), "not a request", "{\"to\": 5}"]
    out += [request("user%02d@example.com" % i) for i in range(REQUESTS - 1)]
    return out


class Service:
    def __init__(self, binary, env):
        self.lines = []
        self.process = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stderr:
            self.lines.append(raw)

    def count(self, text):
        return sum(1 for line in list(self.lines) if text.encode() in line)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(WAIT)
        self.reader.join(WAIT)
        check(status == 0, "the service exited with %s" % status)

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def http(port, raw, wait=WAIT):
    """Sends raw bytes, returns all the server answers until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(raw)
        answer = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
        return answer


def get(port, path):
    answer = http(port, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: test\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body.decode()


class Prometheus:
    def __init__(self, work, target_port, rules):
        self.port = free_port()
        # The broker rule's minute shortened to two seconds, so that the run shows it firing;
        # the rules' full durations are checked by `promtool test rules`.
        with open(rules) as f:
            text = f.read()
        fast = os.path.join(work, "rules.yml")
        with open(fast, "w") as f:
            f.write(text.replace("for: 1m", "for: 2s"))
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - %s\n"
                    "scrape_configs:\n  - job_name: email\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % (fast, target_port))
        self.log = open(os.path.join(work, "prometheus.log"), "w")
        self.process = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--web.enable-lifecycle"],
            stdout=self.log, stderr=self.log, cwd=work)
        wait_for("Prometheus to be ready", self._ready)

    def _ready(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s?%s" % (self.port, path, urllib.parse.urlencode(params))
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        check(answer["status"] == "success", "Prometheus answered " + json.dumps(answer))
        return answer["data"]

    def value(self, query):
        result = self.api("query", query=query)["result"]
        return float(result[0]["value"][1]) if result else None

    def stop(self):
        self.process.terminate()
        self.process.wait(WAIT)
        self.log.close()


def environment(broker, vhost, queue, smtp, extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "RABBITMQ_URL": broker.url(vhost), "QUEUE_NAME": queue,
           "MAX_WORKERS": "1", "SMTP_HOST": "127.0.0.1", "SMTP_PORT": str(smtp.port),
           "SMTP_USER": "velmora", "SMTP_PASS": "secret", "SMTP_FROM": "no-reply@velmora.example",
           "TZ": "Europe/Berlin"}
    # The sanitizers' options, and the clock the test runs under (scripts/faketime-check.sh).
    for key in ("UBSAN_OPTIONS", "TSAN_OPTIONS", "LD_PRELOAD", "FAKETIME"):
        if key in os.environ:
            env[key] = os.environ[key]
    # The service keeps the real monotonic clock, as the C++ tests do under
    # scripts/faketime-check.sh (this script needs the moved one for its sleeps).
    if "FAKETIME" in os.environ:
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
    # Under AddressSanitizer freed blocks are held back, which the memory check would count.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
    env.update(extra)
    return env


def add_vhost(broker, vhost):
    broker.ctl("add_vhost", vhost)
    broker.ctl("set_permissions", "-p", vhost, "guest", ".*", ".*", ".*")


def wait_started(service):
    wait_for("the service's start", lambda: service.count("Email service started successfully") == 1 or
             service.process.poll() is not None)
    check(service.process.poll() is None, "the service ended: " + b"".join(service.lines).decode(errors="replace"))


def check_samples(scrape, expected):
    """Each series of `expected` has its value in the scrape; returns all the samples."""
    samples = dict(re.findall(r"^(\S+) (\S+)$", scrape, re.M))
    for name, value in expected.items():
        check(float(samples.get(name, "nan")) == value, "%s is %s, not %s" % (name, samples.get(name), value))
    return samples


def clean_up(service, smtp, broker, vhost):
    if service.process.poll() is None:
        service.process.kill()
    smtp.stop()
    broker.ctl("delete_vhost", vhost)


def run_all_requests(broker, vhost, queue, service, smtp):
    wait_started(service)
    publish(broker.url(vhost), queue, bodies())
    deadline = time.monotonic() + WAIT
    while not (len(smtp.received) == REQUESTS and service.count("Failed to parse message") == 2 and
               service.count("Successfully sent email") == REQUESTS):
        if time.monotonic() > deadline:
            fail("timed out waiting for every request: SMTP received %d; the service wrote:\n%s" %
                 (len(smtp.received), b"".join(service.lines).decode(errors="replace")))
        time.sleep(0.1)


def endpoint_under_abuse(port, service, broker, vhost, queue, smtp):
    """Bad requests get their 4xx; 1,000 connections and a trickling client change nothing
    for message processing or memory."""
    for raw, status in [(b"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", b" 405 "),
                        (b"GET /metrics\r\n", b" 400 "), (b"\x16\x03\x01\x02\x00\r\n", b" 400 "),
                        (b"GET / HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n", b" 431 "),
                        (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n", b" 414 "),
                        (b"GET / HTTP/3.0\r\nHost: a\r\n\r\n", b" 505 "),
                        (b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", b" 404 ")]:
        answer = http(port, raw)
        check(answer.split(b"\r\n")[0].startswith(b"HTTP/1.1" + status), "%r answered %r" % (raw[:30], answer[:60]))
    head = http(port, b"HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n")
    check(head.startswith(b"HTTP/1.1 200 OK\r\n") and head.endswith(b"\r\n\r\n"), "HEAD answered %r" % head)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
    rss_before = service.rss_kib()
    # The trickling client first, so that it holds one of the server's slots.
    trickler = socket.create_connection(("127.0.0.1", port))
    trickler.settimeout(WAIT)
    flood = []
    for _ in range(1000):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        flood.append(s)
    sent_before = len(smtp.received)
    publish(broker.url(vhost), queue, [request("flood%02d@example.com" % i) for i in range(10)])
    wait_for("the requests sent during the flood", lambda: len(smtp.received) == sent_before + 10)
    # One byte a second: the server closes the connection when its 5 s are up.
    closed = False
    deadline = time.monotonic() + WAIT
    for byte in b"GET /healthz HTTP/1.1\r\n":
        try:
            trickler.send(bytes([byte]))
        except OSError:
            closed = True
            break
        time.sleep(1)
        if time.monotonic() > deadline:
            break
        trickler.setblocking(False)
        try:
            if trickler.recv(1) == b"":
                closed = True
                break
        except BlockingIOError:
            pass
        except OSError:
            closed = True
            break
        trickler.setblocking(True)
    check(closed, "a client sending a byte a second was not closed")
    rss_after = service.rss_kib()
    for s in flood:
        s.close()
    trickler.close()
    print("flood: RSS %d KiB before, %d KiB with 1,000 connections" % (rss_before, rss_after), flush=True)
    check(rss_after - rss_before < 16 * 1024, "memory grew by %d KiB under the flood" % (rss_after - rss_before))
    # The slots come back once the flood's sockets are closed or timed out.
    wait_for("a served /healthz after the flood", lambda: get(port, "/healthz") == (200, "ok\n"))
    return 10


def healthcheck(script, port):
    """The exit status of deploy/healthcheck.sh against the endpoint (None: METRICS_ADDR unset)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if port is not None:
        env["METRICS_ADDR"] = "127.0.0.1:%d" % port
    return subprocess.run(["bash", script], env=env, timeout=WAIT).returncode


def json_run(binary, rules, broker, work):
    smtp = Smtp()
    port = free_port()
    vhost, queue = "metrics-json-%d" % os.getpid(), "requests"
    prometheus = Prometheus(work, port, rules)
    add_vhost(broker, vhost)
    service = Service(binary, environment(broker, vhost, queue, smtp,
                                          {"LOG_FORMAT": "json", "METRICS_ADDR": "127.0.0.1:%d" % port}))
    try:
        run_all_requests(broker, vhost, queue, service, smtp)
        check(get(port, "/healthz") == (200, "ok\n"), "/healthz while consuming")
        check(get(port, "/readyz") == (200, "ok\n"), "/readyz while consuming")
        check(len(listening_sockets(service.process.pid)) == 1, "the endpoint's one listening socket")
        probe = os.path.join(os.path.dirname(rules), "healthcheck.sh")
        check(healthcheck(probe, port) == 0 and healthcheck(probe, None) == 0, "healthcheck.sh while consuming")
        extra = endpoint_under_abuse(port, service, broker, vhost, queue, smtp)

        status, scrape = get(port, "/metrics")
        check(status == 200, "/metrics answered %d" % status)
        lint = subprocess.run(["promtool", "check", "metrics"], input=scrape.encode(), capture_output=True)
        check(lint.returncode == 0 and lint.stdout == b"" and lint.stderr == b"",
              "promtool check metrics: %r %r" % (lint.stdout, lint.stderr))
        with open(os.path.join(work, "scrape.txt"), "w") as f:
            f.write(scrape)
        expected = {
            'email_deliveries_total{outcome="sent"}': REQUESTS + extra,
            'email_deliveries_total{outcome="rejected"}': 2,
            'email_deliveries_total{outcome="requeued"}': 1,
            'email_failures_total{stage="rcpt"}': 1,
            'email_failures_total{stage="decode"}': 2,
            'email_failures_total{stage="connect"}': 0,
            'email_smtp_duration_seconds_count': REQUESTS + extra + 1,
            'email_processing_duration_seconds_count': REQUESTS + extra + 3,
            'email_workers': 1, 'email_workers_busy': 0, 'email_broker_connected': 1,
            'email_broker_reconnects_total': 0, 'email_smtp_backoff_seconds': 0,
        }
        samples = check_samples(scrape, expected)
        check(float(samples["process_resident_memory_bytes"]) > 0 and float(samples["process_open_fds"]) > 0,
              "process metrics")

        # What Prometheus scraped: the sent count equals what the SMTP server received.
        received = len(smtp.received)
        wait_for("Prometheus to scrape every send",
                 lambda: prometheus.value('email_deliveries_total{job="email",outcome="sent"}') == received)
        check(prometheus.value("email_broker_connected") == 1, "email_broker_connected in Prometheus")
        rules = prometheus.api("rules")["groups"][0]["rules"]
        check(sorted(r["name"] for r in rules) == ["EmailBrokerDisconnected", "EmailFailureRateHigh",
                                                    "EmailSmtpBackoff"], "the rules Prometheus loaded")

        # The broker drops the connection: the service stays up, idle, and says so.
        broker.ctl("close_all_connections", "-p", vhost, "metrics test")
        wait_for("/healthz to report the loss", lambda: get(port, "/healthz") == (503, "broker connection lost\n"))
        check(get(port, "/readyz") == (503, "broker connection lost\n"), "/readyz after the loss")
        check(healthcheck(probe, port) == 1, "healthcheck.sh after the loss")
        wait_for("email_broker_connected 0 in Prometheus", lambda: prometheus.value("email_broker_connected") == 0)

        def firing():
            alerts = prometheus.api("alerts")["alerts"]
            return [a for a in alerts if a["labels"]["alertname"] == "EmailBrokerDisconnected" and a["state"] == "firing"]
        alert = wait_for("the broker alert to fire", firing)[0]
        print("alert:", json.dumps(alert["labels"]), alert["state"], alert["annotations"]["summary"], flush=True)
        service.stop()
        # Once a scrape of the stopped service fails, Prometheus marks its series stale and an
        # instant query finds none: the last sample stored is read over a range instead.
        last_sent = prometheus.value('last_over_time(email_deliveries_total{job="email",outcome="sent"}[10m])')
        check(last_sent == len(smtp.received),
              "Prometheus's sent count %s against the SMTP server's %d" % (last_sent, len(smtp.received)))
        print("scraped sent %d, SMTP received %d" % (received, len(smtp.received)), flush=True)
    finally:
        prometheus.stop()
        clean_up(service, smtp, broker, vhost)
    return service.lines


def listening_sockets(pid):
    """The TCP sockets the process holds that listen."""
    held = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            held.add(target[8:-1])
    listening = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A":
                    listening.add(fields[9])
    return held & listening


def text_run(binary, broker):
    smtp = Smtp()
    vhost, queue = "metrics-text-%d" % os.getpid(), "requests"
    add_vhost(broker, vhost)
    service = Service(binary, environment(broker, vhost, queue, smtp, {}))
    try:
        run_all_requests(broker, vhost, queue, service, smtp)
        check(not listening_sockets(service.process.pid), "a socket listens with METRICS_ADDR unset")
        publish(broker.url(vhost), queue, [request("flood%02d@example.com" % i) for i in range(10)])
        wait_for("the second batch", lambda: len(smtp.received) == REQUESTS + 10)
        service.stop()
    finally:
        clean_up(service, smtp, broker, vhost)
    return service.lines


def compare_logs(json_lines, text_lines):
    time_pattern = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
    messages = []
    for raw in json_lines:
        check(raw.endswith(b"\n"), "a JSON line without its line feed: %r" % raw)
        record = json.loads(raw.decode("utf-8"))
        check(time_pattern.match(record["time"]), "time %r" % record["time"])
        # The service runs in Europe/Berlin: each time carries that zone's offset at that
        # instant, +01:00 in winter and +02:00 in summer, not UTC's.
        at = datetime.datetime.fromisoformat(record["time"])
        check(at.utcoffset() == at.astimezone(zoneinfo.ZoneInfo("Europe/Berlin")).utcoffset(),
              "time %r without the zone's offset" % record["time"])
        messages.append(record)
    texts = []
    for raw in text_lines:
        line = raw.decode("utf-8").rstrip("\n")
        check(re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", line), "text line %r" % line)
        texts.append(line[20:])
    # The JSON run logs nothing for the broker's close; the stop's lines follow as in the text run.
    check([m["msg"] for m in messages] == texts,
          "JSON msgs differ from the text lines:\n%s\n---\n%s" % ("\n".join(m["msg"] for m in messages),
                                                                  "\n".join(texts)))
    sent = [m for m in messages if m["msg"] == "Worker 0: Successfully sent email to user00@example.com"]
    check(len(sent) == 1 and sent[0].get("worker") == 0 and sent[0].get("to") == "user00@example.com" and
          sent[0].get("outcome") == "sent", "fields of a sent line: %r" % sent)
    requeued = [m for m in messages if m.get("outcome") == "requeued"]
    check(len(requeued) == 1 and requeued[0]["to"] == RETRIED and "451 4.7.1" in requeued[0]["error"],
          "fields of the requeued line: %r" % requeued)
    rejected = [m for m in messages if m.get("outcome") == "rejected"]
    check(len(rejected) == 2 and all("error" in m and m["worker"] == 0 for m in rejected),
          "fields of the rejected lines: %r" % rejected)
    print("log: %d JSON lines parse, each msg equal to the text run's line" % len(messages), flush=True)


def retry_run(binary, broker):
    smtp = Smtp()
    port = free_port()
    vhost, queue = "metrics-retry-%d" % os.getpid(), "requests"
    parked = "parked@example.com"
    add_vhost(broker, vhost)
    service = Service(binary, environment(broker, vhost, queue, smtp,
                                          {"LOG_FORMAT": "json", "METRICS_ADDR": "127.0.0.1:%d" % port,
                                           "RETRY_LIMIT": "2", "RETRY_DELAYS": "1s"}))
    try:
        wait_started(service)
        plain = ["plain%d@example.com" % i for i in range(3)]
        publish(broker.url(vhost), queue,
                [request(RETRIED), "not a request", request_of_type(parked, "newsletter")] + [request(to) for to in plain])
        wait_for("every request sent or parked",
                 lambda: sorted(smtp.received) == sorted(plain + [RETRIED]) and
                 service.count("Moved email for " + parked) == 1 and
                 service.count("Moved undecodable message to " + queue + ".failed") == 1)
        connection = pika.BlockingConnection(pika.URLParameters(broker.url(vhost)))
        held = connection.channel().queue_declare(queue + ".failed", passive=True).method.message_count
        connection.close()
        check(held == 2, "%s.failed holds %d requests, not 2" % (queue, held))

        status, scrape = get(port, "/metrics")
        check(status == 200, "/metrics answered %d" % status)
        expected = {
            'email_deliveries_total{outcome="sent"}': 4,
            'email_deliveries_total{outcome="requeued"}': 1,  # the first attempt of RETRIED
            'email_deliveries_total{outcome="rejected"}': 2,  # the undecodable one and the parked one
            'email_failures_total{stage="rcpt"}': 1,
            'email_failures_total{stage="decode"}': 1,
            'email_failures_total{stage="template"}': 1,  # parked at its first attempt
            'email_processing_duration_seconds_count': 7,
        }
        check_samples(scrape, expected)
        service.stop()
    finally:
        clean_up(service, smtp, broker, vhost)

    records = [json.loads(raw.decode("utf-8")) for raw in service.lines]
    # The worker's lines that name an outcome besides the sent ones: the failure lines before
    # a move name none, the move's line names where the request went.
    moves = sorted((m["msg"], m["outcome"], m.get("to"), m["worker"]) for m in records
                   if "worker" in m and "outcome" in m and m["outcome"] != "sent")
    check(moves == sorted([
        ("Moved email for %s to %s.failed: the request cannot succeed as it is" % (parked, queue), "rejected", parked, 0),
        ("Moved undecodable message to %s.failed" % queue, "rejected", None, 0),
        ("Retrying email for %s in 1s (attempt 2 of 2)" % RETRIED, "requeued", RETRIED, 0),
    ]), "the lines that name an outcome: %r" % moves)
    check(all(m.get("error") for m in records if m["msg"].startswith(("Retrying", "Giving up", "Moved"))),
          "a move's line without its error")
    print("retry run: requeued 1, rejected 2, %s.failed holds 2" % queue, flush=True)


def reconnect_run(binary, broker):
    smtp = Smtp()
    port = free_port()
    vhost, queue = "metrics-reconnect-%d" % os.getpid(), "requests"
    add_vhost(broker, vhost)
    service = Service(binary, environment(broker, vhost, queue, smtp,
                                          {"METRICS_ADDR": "127.0.0.1:%d" % port, "RABBITMQ_RECONNECT": "true"}))

    def scraped():
        status, scrape = get(port, "/metrics")
        check(status == 200, "/metrics answered %d" % status)
        return dict(re.findall(r"^(email_broker_\S+) (\S+)$", scrape, re.M))

    def broker_series(connected, reconnects):
        return scraped() == {"email_broker_connected": str(connected), "email_broker_reconnects_total": str(reconnects)}

    try:
        wait_started(service)
        check(get(port, "/healthz") == (200, "ok\n") and get(port, "/readyz") == (200, "ok\n"), "probes while consuming")
        check(broker_series(1, 0), "broker series at start: %r" % scraped())

        # The vhost refuses the service while its connection is closed: every try fails
        # (and is retried), so the lost state lasts until access returns.
        broker.ctl("clear_permissions", "-p", vhost, "guest")
        broker.ctl("close_all_connections", "-p", vhost, "metrics test")
        lost = (503, 'broker connection lost: Exception (320) Reason: "CONNECTION_FORCED - metrics test"; reconnecting\n')
        wait_for("/healthz to report the loss", lambda: get(port, "/healthz") == lost)
        check(get(port, "/readyz") == lost, "/readyz while reconnecting: %r" % (get(port, "/readyz"),))
        check(broker_series(0, 0), "broker series while reconnecting: %r" % scraped())
        wait_for("a refused try", lambda: service.count("Failed to connect to RabbitMQ at ") >= 1)

        broker.ctl("set_permissions", "-p", vhost, "guest", ".*", ".*", ".*")
        wait_for("/healthz ok after the reconnection", lambda: get(port, "/healthz") == (200, "ok\n"))
        check(get(port, "/readyz") == (200, "ok\n"), "/readyz after the reconnection")
        check(broker_series(1, 1), "broker series after the reconnection: %r" % scraped())
        check(service.count("Reconnected to RabbitMQ at ") == 1, "one reconnection line")
        publish(broker.url(vhost), queue, [request("after@example.com")])
        wait_for("the request after the reconnection", lambda: smtp.received == ["after@example.com"])

        # A close the service rides through at once counts too.
        broker.ctl("close_all_connections", "-p", vhost, "metrics test")
        wait_for("the second reconnection", lambda: service.count("Reconnected to RabbitMQ at ") == 2)
        wait_for("broker series after the second", lambda: broker_series(1, 2))
        service.stop()
    finally:
        clean_up(service, smtp, broker, vhost)
    print("reconnection run: /healthz 503 with the reason while lost, 200 after; reconnects counted 2", flush=True)


class LateBroker:
    """A port that refuses connections, as a broker not yet started, until listen() makes
    it forward each connection to the rig's broker."""

    def __init__(self, broker):
        self.port = free_port()
        self.target = int(broker.env["RIG_AMQP_PORT"])
        self.listener = None

    def listen(self):
        self.listener = socket.create_server(("127.0.0.1", self.port))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        if self.listener is not None:
            self.listener.close()


def probe(port, path):
    """The endpoint's answer, or None while it does not accept connections."""
    try:
        return get(port, path)
    except OSError:
        return None


def readiness_run(binary, broker):
    smtp = Smtp(hold=True)
    late = LateBroker(broker)
    port = free_port()
    vhost, queue = "metrics-ready-%d" % os.getpid(), "requests"
    add_vhost(broker, vhost)
    url = "amqp://guest:guest@127.0.0.1:%d/%s" % (late.port, urllib.parse.quote(vhost, safe=""))
    service = Service(binary, environment(broker, vhost, queue, smtp, {
        "METRICS_ADDR": "127.0.0.1:%d" % port, "RABBITMQ_RECONNECT": "true", "RABBITMQ_URL": url}))
    try:
        wait_for("a refused try at start", lambda: service.count("Failed to connect to RabbitMQ at ") >= 1)
        wait_for("the endpoint", lambda: probe(port, "/readyz") is not None)
        check(get(port, "/readyz") == (503, "not consuming yet\n"), "/readyz before consuming: %r" %
              (get(port, "/readyz"),))
        check(service.process.poll() is None, "the service ended while the broker was away")

        late.listen()
        wait_started(service)
        check(get(port, "/readyz") == (200, "ok\n"), "/readyz once consuming")

        publish(broker.url(vhost), queue, [request("held@example.com")])
        wait_for("the send held in DATA", smtp.in_data.is_set)
        service.process.send_signal(signal.SIGTERM)
        wait_for("the stop to begin", lambda: service.count("Shutdown signal received") == 1)
        check(get(port, "/readyz") == (503, "stopping\n"), "/readyz during the stop: %r" % (get(port, "/readyz"),))
        check(get(port, "/healthz") == (200, "ok\n"), "/healthz during the stop: %r" % (get(port, "/healthz"),))
        smtp.release.set()
        status = service.process.wait(WAIT)
        service.reader.join(WAIT)
        check(status == 0, "the service exited with %s" % status)
        check(smtp.received == ["held@example.com"], "the held send after the stop: %r" % smtp.received)
    finally:
        smtp.release.set()
        late.close()
        clean_up(service, smtp, broker, vhost)
    print("readiness run: /readyz 503 before consuming and during the stop, 200 while consuming", flush=True)


def keepalive_run(binary, broker):
    smtp = Smtp()
    port = free_port()
    vhost, queue = "metrics-kept-%d" % os.getpid(), "requests"
    add_vhost(broker, vhost)
    service = Service(binary, environment(broker, vhost, queue, smtp,
                                          {"SMTP_KEEPALIVE": "true", "METRICS_ADDR": "127.0.0.1:%d" % port}))
    try:
        run_all_requests(broker, vhost, queue, service, smtp)
        status, scrape = get(port, "/metrics")
        check(status == 200, "/metrics answered %d" % status)
        # One worker: one connection carries every message, the refused RCPT cleared by RSET.
        check(service.count("SMTP connection opened to ") == 1, "one kept connection")
        check_samples(scrape, {
            'email_deliveries_total{outcome="sent"}': REQUESTS,
            'email_deliveries_total{outcome="requeued"}': 1,
            'email_failures_total{stage="rcpt"}': 1,
            'email_failures_total{stage="connect"}': 0,
            'email_smtp_duration_seconds_count': REQUESTS + 1,
        })
        service.stop()
    finally:
        clean_up(service, smtp, broker, vhost)


def relays_run(binary, broker):
    smtp = Smtp()
    port = free_port()
    nobody = free_port()
    first, second = "127.0.0.1:%d" % nobody, "127.0.0.1:%d" % smtp.port
    vhost, queue = "metrics-relays-%d" % os.getpid(), "requests"
    add_vhost(broker, vhost)
    env = environment(broker, vhost, queue, smtp, {
        "METRICS_ADDR": "127.0.0.1:%d" % port,
        "SMTP_RELAYS": "smtp://velmora:secret@%s smtp://velmora:secret@%s" % (first, second)})
    for name in ("SMTP_HOST", "SMTP_PORT", "SMTP_USER", "SMTP_PASS"):
        del env[name]
    service = Service(binary, env)
    recipients = ["relay%02d@example.com" % i for i in range(5)]
    try:
        wait_started(service)
        publish(broker.url(vhost), queue, [request(to) for to in recipients])
        wait_for("every request through the second relay", lambda: sorted(smtp.received) == recipients)
        status, scrape = get(port, "/metrics")
        check(status == 200, "/metrics answered %d" % status)
        samples = dict(re.findall(r"^(email_smtp_relay_\S+) (\S+)$", scrape, re.M))
        check(samples.get('email_smtp_relay_sends_total{relay="%s"}' % second) == str(len(recipients)),
              "the second relay's sends: %r" % samples)
        check(samples.get('email_smtp_relay_sends_total{relay="%s"}' % first) == "0", "the first relay's sends")
        check(int(samples.get('email_smtp_relay_failures_total{relay="%s"}' % first, "0")) >= 1,
              "the first relay's failures: %r" % samples)
        check(samples.get('email_smtp_relay_up{relay="%s"}' % second) == "1", "the second relay is up")
        check(service.count("SMTP relay %s is down after 1 failure; retrying it in " % first) == 1,
              "one line for the first relay's fall")
        check(get(port, "/readyz") == (200, "ok\n"), "/readyz while the second relay is up")

        # With both down, the request waits under the shared back-off and /readyz says why.
        smtp.stop()
        publish(broker.url(vhost), queue, [request("late@example.com")])
        wait_for("/readyz to report every relay down",
                 lambda: get(port, "/readyz") == (503, "every SMTP relay is down\n"))
        smtp = Smtp()  # a server for clean_up to stop: the stopped one cannot stop twice
        check(service.count("SMTP relay %s is down after " % second) >= 1, "a line for the second relay's fall")
        service.stop()
        # Not sent, and not lost: back in the queue.
        connection = pika.BlockingConnection(pika.URLParameters(broker.url(vhost)))
        _, _, body = connection.channel().basic_get(queue, auto_ack=True)
        connection.close()
        check(body is not None and json.loads(body)["to"] == "late@example.com",
              "the request that found every relay down is back in the queue: %r" % (body,))
    finally:
        clean_up(service, smtp, broker, vhost)
    print("relays run: every request through the second relay; /readyz 503 only with both down", flush=True)


def main():
    binary, rules = sys.argv[1], sys.argv[2]
    broker = Broker()
    work = tempfile.mkdtemp(prefix="email-metrics.")
    try:
        json_lines = json_run(binary, rules, broker, work)
        text_lines = text_run(binary, broker)
        compare_logs(json_lines, text_lines)
        retry_run(binary, broker)
        reconnect_run(binary, broker)
        readiness_run(binary, broker)
        keepalive_run(binary, broker)
        relays_run(binary, broker)
        with open(os.path.join(work, "scrape.txt")) as f:
            print("the scrape after the flood:\n" + f.read(), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
