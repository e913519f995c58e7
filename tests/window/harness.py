"""What the window tests and the screenshot tool share: the development
backend, a private session bus with stand-ins of the desktop's services, a
scripted service, and tavro-pc started under WebKitWebDriver with private
directories."""

import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options

from desktop_services import DesktopServices
from scripted_service import ScriptedService

TAVRO_PC = os.environ.get("TAVRO_PC", "")
DEVBACKEND = os.environ.get("TAVRO_DEVBACKEND", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=15.0):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except WebDriverException as e:
            last = e
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class DevBackend:
    """The development backend on a free loopback port."""

    def __init__(self, data_dir):
        self.port = free_port()
        self.process = subprocess.Popen(
            # The first two servers are loopback addresses, so their latency is measured.
            [DEVBACKEND, "--port", str(self.port), "--data", data_dir, "--server-hosts", "127.0.0.1,127.0.0.2"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.env = {}
        for line in self.process.stdout:
            if "для приложения:" in line:
                self.env = dict(re.findall(r"(TAVRO_[A-Z_]+)=(\S+)", line))
                break
        if not self.env:
            raise RuntimeError("the development backend did not start")
        self._tls = ssl.create_default_context(cafile=self.env["TAVRO_CA_FILE"])

    def _dev(self, method, path, body=None):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self._tls, timeout=5)
        connection.request(method, path, body=None if body is None else json.dumps(body),
                           headers={"Content-Type": "application/json"})
        return json.loads(connection.getresponse().read())

    def new_code(self):
        return self._dev("GET", "/dev/code")["code"]

    def notify(self, title, body):
        """Queues a notification for every user, as the backend does for a purchase or a reply."""
        self._dev("POST", "/dev/notify", {"title": title, "body": body})

    def stop(self):
        self.process.kill()
        self.process.wait()


class PrivateBus:
    """A session bus of the test's own, so no other instance can answer."""

    def __init__(self):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()

    def stop(self):
        self.process.kill()
        self.process.wait()



class Session:
    """One application under test with everything it talks to. The desktop
    shows a tray and notices unless `desktop` is false: then neither a tray
    host nor a notification server is on the bus."""

    def __init__(self, desktop=True):
        self.dir = tempfile.mkdtemp(prefix="tavro-window-")
        self.backend = DevBackend(os.path.join(self.dir, "backend"))
        self.bus = PrivateBus()
        self.desktop = DesktopServices(self.bus.address) if desktop else None
        self.service = ScriptedService(os.path.join(self.dir, "service.sock"))
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ)
        self.env.update(self.backend.env)
        self.env.update({
            "HOME": os.path.join(self.dir, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "XDG_RUNTIME_DIR": runtime,
            "ProgramData": os.path.join(self.dir, "programdata"),
            "TAVRO_SOCKET_PATH": self.service.path,
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        })
        self.driver = None

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except WebDriverException:
                pass
        self.service.close()
        if self.desktop is not None:
            self.desktop.stop()
        self.bus.stop()
        self.backend.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_app(self, *args, binary=TAVRO_PC):
        options = Options()
        options.binary_location = binary
        options.set_capability("browserName", "tavro-pc")
        for arg in ("--automation", *args):
            options.add_argument(arg)
        # The driver starts the application with its own environment.
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(self.env)
        try:
            self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options,
                                              service_log_path=os.path.join(self.dir, "driver.log"))
        finally:
            os.environ.clear()
            os.environ.update(saved)
        return self.driver

    def element(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def shown(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]);"
            "return !!e && e.offsetParent !== null && getComputedStyle(e).visibility !== 'hidden';",
            element_id)

    def text_of(self, element_id):
        return self.driver.execute_script("return document.getElementById(arguments[0]).textContent.trim();",
                                          element_id)

    def run_second_launch(self, *args):
        return subprocess.run([TAVRO_PC, *args], env=self.env, timeout=20, capture_output=True, text=True)

    def sign_in_by_code(self):
        wait_for("a signed-out view", lambda: self.shown("screenOnboarding") or self.shown("screenLogin"))

        # Clicked again until the sign-in view shows: a click that lands while
        # the page is still settling after its start can go unseen.
        def skip_onboarding():
            if self.shown("screenLogin"):
                return True
            self.driver.execute_script("document.getElementById('onbSkip').click()")
            return False

        wait_for("the sign-in view", skip_onboarding)
        code = self.backend.new_code()

        # The view may still be fading in: the field takes keys once it can take focus.
        def type_code():
            field = self.element("inpCode")
            field.clear()
            field.send_keys(code)
            return field.get_attribute("value") == code

        wait_for("the code typed", type_code, timeout=30.0)
        self.element("btnSubmitCode").click()
        wait_for("the dashboard", lambda: self.shown("shell"))
