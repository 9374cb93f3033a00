"""A small client of WebKitWebDriver's HTTP protocol: one server process whose sessions start the
program as their browser. Used by the end-to-end tests and by the GUI benchmark; each caller says
how a failure ends it (a failed assertion in a test, an exit with a message in the benchmark).
"""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def raise_assertion(message):
    raise AssertionError(message)


def wait_for(what, predicate, timeout=180.0, interval=0.1, fail=raise_assertion):
    """The first true value of `predicate`, polled every `interval` seconds; `fail` past `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(interval)


def process_gone(pid):
    """Whether the process has ended (a zombie that its parent has not reaped yet counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """One WebKitWebDriver server (its output into `log`) and at most one session at a time.

    `fail(message)` reports a WebDriver error or a wait that timed out; `request_timeout` is the
    default for every request; `interval` is how often waits poll."""

    def __init__(self, env, log, fail=raise_assertion, request_timeout=180, interval=0.1):
        self.fail = fail
        self.request_timeout = request_timeout
        self.interval = interval
        self.port = free_port()
        self.server = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env, stdout=log,
                                       stderr=log)
        self.session = None
        self.wait_for("the WebDriver server", self._up, 180)

    def wait_for(self, what, predicate, timeout):
        return wait_for(what, predicate, timeout, self.interval, self.fail)

    def _up(self):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/status" % self.port, timeout=1).read()
            return True
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.request_timeout if timeout is None else timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            self.fail("WebDriver %s %s: %s" % (method, path, error.read().decode()))

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def start_session(self, binary, timeout=None):
        """A new session, which starts `binary` (the program, or a wrapper that execs it)."""
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.session = self.request("POST", "/session", caps, timeout)["sessionId"]

    def end_session(self, timeout=None):
        """Ends the session, which ends the program it started."""
        try:
            self.request("DELETE", self.s(""), timeout=timeout)
        finally:
            self.session = None

    def execute_async(self, script, *args, timeout=None):
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)}, timeout)

    def handles(self):
        return self.request("GET", self.s("/window/handles"))

    def switch_to(self, handle):
        self.request("POST", self.s("/window"), {"handle": handle})

    def current_url(self):
        return self.request("GET", self.s("/url"))

    def elements(self, css):
        return self.request("POST", self.s("/elements"), {"using": "css selector", "value": css})

    def program_pid(self, binary):
        """The program the session started: the server's child running `binary` (the wrapper execs it)."""
        target = os.path.realpath(binary)
        for task in os.listdir("/proc/%d/task" % self.server.pid):
            with open("/proc/%d/task/%s/children" % (self.server.pid, task)) as f:
                for pid in f.read().split():
                    if self._runs(pid, target):
                        return int(pid)
        return None

    @staticmethod
    def _runs(pid, target):
        """Whether the process runs `target`. The program marks itself not dumpable while it holds the
        vault key, which hides its /proc/<pid>/exe from other processes of a user without
        CAP_SYS_PTRACE; its command line stays readable."""
        try:
            if os.path.realpath("/proc/%s/exe" % pid) == target:
                return True
        except OSError:
            pass
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                program = cmdline.read().split(b"\0")[0].decode()
            return os.path.realpath(program) == target
        except (OSError, UnicodeDecodeError):
            return False

    def stop_server(self):
        self.server.terminate()
        try:
            self.server.wait(10)
        except subprocess.TimeoutExpired:
            self.server.kill()
