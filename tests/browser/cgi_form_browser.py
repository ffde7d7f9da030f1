#!/usr/bin/env python3
"""The example CGI module as its users meet it: served by lighttpd, opened
in headless Chromium, filled in by typing and sent by GET and by POST.  The
browser encodes the text its own way (blanks, "&", "=", "%", "+", letters
outside ASCII, the lines of a text area); the page that comes back must
show every field as it was typed.  cgiGetField drops CR and LF bytes, so
the text area's lines come back joined.

Chromium is driven through chromedriver's WebDriver protocol with the
standard library alone.  Everything runs on free loopback ports in a
temporary directory, and every process started here is stopped by its id.

Usage: cgi_form_browser.py PATH_TO_BUILT_cgi_form
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# What is typed into each field, by the field's name.
TYPED = {
    "name": "Zoë Ångström & Sons = 100% +1",
    "email": "a+b@example.org?x=1&y=%41",
    "comment": "first line\nsecond: café ½ naïve\nthird=3&4 50%+",
}
# The W3C WebDriver key of an element in an answer.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
WAIT_S = 30


def shown_as(field, typed):
    """What the page must show for `typed`: CR and LF are the only bytes
    cgiGetField leaves out (a browser sends a text area's line ends as CR LF)."""
    return typed.replace("\r", "").replace("\n", "") if field == "comment" else typed


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, limit=WAIT_S):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def find_program(*names):
    dirs = os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/usr/local/sbin", "/sbin"]
    for name in names:
        for d in dirs:
            path = os.path.join(d, name)
            if os.access(path, os.X_OK):
                return path
    return None


class Processes:
    """The children this test starts; stop() ends each one by its id."""

    def __init__(self):
        self.children = []

    def start(self, argv, log):
        child = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.children.append(child)
        return child

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()


def start_lighttpd(procs, work, cgi_form):
    """Serves `cgi_form` at /cgi-bin/cgi_form; returns the port."""
    lighttpd = find_program("lighttpd")
    if lighttpd is None:
        raise RuntimeError("lighttpd is not installed (fix: apt-get install -y lighttpd)")
    cgi_bin = os.path.join(work, "www", "cgi-bin")
    os.makedirs(cgi_bin)
    shutil.copy(cgi_form, os.path.join(cgi_bin, "cgi_form"))
    for _ in range(5):
        port = free_port()
        conf = os.path.join(work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\n' % os.path.join(work, "www"))
            f.write('server.bind = "127.0.0.1"\nserver.port = %d\n' % port)
            f.write('server.errorlog = "%s"\n' % os.path.join(work, "lighttpd-error.log"))
            f.write('server.modules += ( "mod_cgi" )\n')
            # lighttpd refuses a URL whose escapes decode to control bytes
            # (400), and a text area sent by GET carries its line ends as
            # %0D%0A; the CGI program decodes the query itself.
            f.write('server.http-parseopts = ( "url-ctrls-reject" => "disable" )\n')
            f.write('$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ( "" => "" ) }\n')
        server = procs.start([lighttpd, "-D", "-f", conf], open(os.path.join(work, "lighttpd.out"), "ab"))
        try:
            wait_until("lighttpd on port %d" % port, lambda: server.poll() is not None or accepts(port), 10)
        except RuntimeError:
            pass
        if server.poll() is None and accepts(port):
            return port, cgi_bin
    raise RuntimeError("lighttpd did not start; see " + work)


class WebDriver:
    """The few WebDriver commands this test needs, over plain HTTP."""

    def __init__(self, procs, work):
        driver = find_program("chromedriver")
        browser = find_program("chromium", "chromium-browser")
        if driver is None or browser is None:
            raise RuntimeError("chromium or chromedriver is missing (fix: apt-get install -y chromium chromium-driver)")
        for _ in range(5):
            self.port = free_port()
            child = procs.start([driver, "--port=%d" % self.port], open(os.path.join(work, "chromedriver.log"), "ab"))
            if self.ready(child):
                break
        else:
            raise RuntimeError("chromedriver did not start")
        args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + os.path.join(work, "profile")]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium will not start its sandbox as root
        answer = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": browser, "args": args}}}})
        self.session = "/session/" + answer["sessionId"]

    def ready(self, child):
        def up():
            if child.poll() is not None:
                return "ended"
            try:
                return "up" if self.call("GET", "/status").get("ready") else None
            except OSError:
                return None
        try:
            return wait_until("chromedriver", up, 15) == "up"
        except RuntimeError:
            return False

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return json.loads(reply.read().decode())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError("WebDriver %s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def go(self, url):
        self.call("POST", self.session + "/url", {"url": url})

    def element(self, css):
        return self.call("POST", self.session + "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def type_into(self, css, text):
        self.call("POST", "%s/element/%s/value" % (self.session, self.element(css)), {"text": text})

    def click(self, css):
        self.call("POST", "%s/element/%s/click" % (self.session, self.element(css)), {})

    def script(self, source):
        return self.call("POST", self.session + "/execute/sync", {"script": source, "args": []})

    def quit(self):
        self.call("DELETE", self.session)


# Each field the page shows: its value as text and cgiGetField's result.
READ_FIELDS = """
const shown = {};
for (const dt of document.querySelectorAll('dt')) {
  const dd = dt.nextElementSibling;
  shown[dt.textContent] = {value: dd.textContent, result: dd.dataset.result};
}
return shown;
"""


def submit_and_read(browser, url, button):
    """Fills the form at `url` by typing, presses `button` and returns the
    fields of the page that comes back."""
    browser.go(url)
    for name, text in TYPED.items():
        browser.type_into('[name="%s"]' % name, text)
    browser.script("window.previousPage = true;")
    browser.click(button)
    wait_until("the answer page",
               lambda: browser.script("return window.previousPage === undefined && "
                                      "document.readyState === 'complete' && !!document.getElementById('init');"))
    return browser.script(READ_FIELDS)


def check_page(method, shown):
    failures = []
    for name, typed in TYPED.items():
        want = {"value": shown_as(name, typed), "result": "0"}
        if shown.get(name) != want:
            failures.append("%s: field %r shows %r, typed %r" % (method, name, shown.get(name), want))
    return failures


def check_log(cgi_bin):
    """The debug log names both methods and no value that was typed."""
    with open(os.path.join(cgi_bin, "cgidebug.txt"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    failures = []
    for line in ("cgiRequestMethod :GET\n", "cgiRequestMethod :POST\n", "GetFormInput succeeded\n",
                 "PostFormInput succeeded\n", "cgiQueryString   :name=***&email=***&comment=***\n"):
        if line not in log:
            failures.append("debug log lacks %r" % line)
    if "Zo" in log or "first line" in log:
        failures.append("debug log shows a typed value")
    return failures


def main():
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="vantrel-browser-")
    procs = Processes()
    failures = []
    try:
        port, cgi_bin = start_lighttpd(procs, work, os.path.abspath(sys.argv[1]))
        browser = WebDriver(procs, work)
        try:
            url = "http://127.0.0.1:%d/cgi-bin/cgi_form" % port
            for method, button in (("GET", "#get"), ("POST", "#post")):
                shown = submit_and_read(browser, url, button)
                failures += check_page(method, shown)
                print("%s: %s" % (method, json.dumps(shown, ensure_ascii=False)))
        finally:
            browser.quit()
        failures += check_log(cgi_bin)
    finally:
        procs.stop()
    for failure in failures:
        print("FAILED " + failure)
    if failures:
        print("files kept in " + work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("the page showed every field as typed, by GET and by POST")
    return 0


if __name__ == "__main__":
    sys.exit(main())
