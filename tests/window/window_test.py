#!/usr/bin/python3
"""The application window driven for real: WebKitWebDriver drives tavro-pc's
own web view (started with --automation) on a virtual display, each test with
a private session bus, against the development backend and a scripted service.

Run under `xvfb-run -a` with TAVRO_PC and TAVRO_DEVBACKEND naming the
programs (ctest does both)."""

import base64
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import time
import unittest

from harness import DEVBACKEND, TAVRO_PC, Session, wait_for


class BridgeSocket:
    """The page's side of the bridge socket: a WebSocket client of text frames."""

    def __init__(self, port, secret, origin):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.socket.sendall((f"GET /.tavro-bridge?secret={secret} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                             f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                             f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.socket.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, message):
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        length = bytes([0x80 | len(payload)]) if len(payload) < 126 else bytes([0xFE]) + struct.pack("!H", len(payload))
        self.socket.sendall(bytes([0x81]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive(self):
        def exactly(n):
            data = b""
            while len(data) < n:
                data += self.socket.recv(n - len(data))
            return data
        first, second = exactly(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", exactly(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", exactly(8))[0]
        assert first == 0x81, f"a text frame, not {first:#x}"
        return json.loads(exactly(length))

    def ask(self, message):
        self.send(message)
        return self.receive()


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.addCleanup(self.session.close)

    def test_sign_in_by_code_and_connect(self):
        s = self.session
        s.start_app()
        s.sign_in_by_code()
        wait_for("the subscription card", lambda: s.text_of("subServer") not in ("", "—"))

        s.element("btnConnect").click()
        # The page asks for the status only at start; "connected" can reach it
        # only through the status poll's "vpn:status" event.
        wait_for("the connected home screen", lambda: s.text_of("chipText") == "Подключено")
        self.assertIn("st-on", s.element("shell").get_attribute("class"))
        self.assertIn("connect", s.service.methods())
        self.assertEqual(s.text_of("ctaText"), "Подключено")
        wait_for("the exit address", lambda: s.text_of("exitAddr") == "Ваш IP: 203.0.113.7")

    def test_the_servers_panel_changes_the_server(self):
        s = self.session
        s.start_app()
        s.sign_in_by_code()
        wait_for("the subscription card", lambda: s.text_of("subServer") == "Германия")
        s.driver.execute_script("document.querySelector('.nav-item[data-panel=\"server\"]').click()")

        def rows():
            return s.driver.execute_script(
                "return [...document.querySelectorAll('#serversList .srv')].map((r) => ({"
                "name: r.querySelector('.srv-name').textContent, sel: r.classList.contains('sel'),"
                "ping: r.querySelector('.srv-ping').textContent}));")

        wait_for("the server list", lambda: [r["name"] for r in rows()] == ["Германия", "Нидерланды", "Финляндия"])
        self.assertEqual([r["sel"] for r in rows()], [True, False, False])
        # A loopback server answers at once; its figure is measured, not made up.
        wait_for("the first server's latency", lambda: rows()[0]["ping"].endswith(" мс"))

        s.driver.execute_script(
            "[...document.querySelectorAll('#serversList .srv')].find((r) => r.textContent.includes('Нидерланды')).click()")
        wait_for("the new server on the card", lambda: s.text_of("subServer") == "Нидерланды")
        wait_for("the list reloaded with the new server",
                 lambda: [r["sel"] for r in rows()] == [False, True, False])
        # The change starts the backend's pause: the countdown shows at once.
        wait_for("the cooldown", lambda: s.shown("serverCooldown")
                 and s.text_of("serverCooldownNote").startswith("Смена возможна через "))
        self.assertNotIn("connect", s.service.methods(), "a change of server leaves the tunnel alone")

    def test_a_support_message_is_sent_and_listed(self):
        s = self.session
        s.start_app()
        s.sign_in_by_code()
        s.driver.execute_script("document.querySelector('.nav-item[data-panel=\"support\"]').click()")
        wait_for("the empty chat", lambda: s.shown("chatEmpty"))

        def bubbles():
            return s.driver.execute_script(
                "return [...document.querySelectorAll('#chatList .chat-msg')].map((b) => "
                "[b.classList.contains('mine') ? 'mine' : 'theirs', b.querySelector('.chat-msg-text').textContent]);")

        s.element("chatText").send_keys("Не подключается <b>дома</b>")
        s.element("chatSend").click()
        # The development backend's support answers at once; the page reads both back.
        wait_for("the conversation", lambda: bubbles() == [
            ["mine", "Не подключается <b>дома</b>"],
            ["theirs", "Спасибо! Поддержка ответит в ближайшее время."]])
        self.assertEqual(s.element("chatText").get_attribute("value"), "")
        self.assertFalse(s.shown("chatEmpty"))

    def test_second_launch_hands_its_link_to_the_first(self):
        s = self.session
        s.start_app()
        wait_for("a signed-out view", lambda: s.shown("screenOnboarding") or s.shown("screenLogin"))
        code = s.backend.new_code()
        second = s.run_second_launch(f"tavrovpn://code/{code.lower()}")
        self.assertEqual(second.returncode, 0, second.stderr)
        # Signed out, the code is filled in for the user to confirm, never sent on its own.
        wait_for("the code from the link", lambda: s.element("inpCode").get_attribute("value") == code)
        self.assertTrue(s.shown("screenLogin"))
        time.sleep(0.5)
        self.assertFalse(s.shown("shell"), "a link alone must not sign in")
        s.element("btnSubmitCode").click()
        wait_for("the dashboard", lambda: s.shown("shell"))

    def test_a_link_opened_by_the_desktop_reaches_the_running_instance(self):
        s = self.session
        # A program in a folder with a space: the handler's Exec line must quote it.
        folder = os.path.join(s.dir, "My Apps")
        os.makedirs(folder)
        binary = os.path.join(folder, "tavro-pc")
        shutil.copy2(TAVRO_PC, binary)
        s.start_app(binary=binary)
        wait_for("a signed-out view", lambda: s.shown("screenOnboarding") or s.shown("screenLogin"))
        wait_for("the link handler", lambda: os.path.exists(os.path.join(
            s.env["XDG_DATA_HOME"], "applications", "app.tavro.tavro_vpn_pc_7d3f9a2c41b8e6054c1a9f7e2b3d8c60.desktop")))

        # xdg-open as a GNOME session runs it: through GLib, which reads the entry by the desktop-entry rules.
        code = s.backend.new_code()
        opened = subprocess.run(["xdg-open", f"tavrovpn://code/{code}"], env=dict(s.env, XDG_CURRENT_DESKTOP="GNOME"),
                                timeout=20, capture_output=True, text=True)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        wait_for("the code from the link", lambda: s.shown("screenLogin")
                 and s.element("inpCode").get_attribute("value") == code)

    def test_a_link_given_at_start_waits_for_the_page(self):
        s = self.session
        code = s.backend.new_code()
        s.start_app(f"tavrovpn://code/{code}")
        wait_for("the code from the link", lambda: s.shown("screenLogin")
                 and s.element("inpCode").get_attribute("value") == code)
        self.assertFalse(s.shown("shell"), "a link alone must not sign in")

    def test_close_hides_the_window_and_the_application_lives(self):
        s = self.session
        s.start_app()
        s.sign_in_by_code()
        # Clicked from the page's script: a driver's synthetic click waits for
        # its event to come back from a view that hides in the middle of it.
        s.driver.execute_script("document.getElementById('btnCloseWin').click()")
        wait_for("the hidden window", lambda: s.driver.execute_script("return document.visibilityState") == "hidden")
        # Still alive: the page answers and a second launch brings the window back.
        self.assertEqual(s.run_second_launch().returncode, 0)
        wait_for("the window shown again",
                 lambda: s.driver.execute_script("return document.visibilityState") == "visible")
        self.assertTrue(s.shown("shell"))

    def test_the_page_runs_under_its_own_policy_and_keeps_its_storage(self):
        s = self.session
        s.start_app()
        wait_for("a signed-out view", lambda: s.shown("screenOnboarding") or s.shown("screenLogin"))
        # Only the page's own files run: an inline script is refused and reported.
        refused = s.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "document.addEventListener('securitypolicyviolation', (e) => done(e.effectiveDirective), {once: true});"
            "const inline = document.createElement('script');"
            "inline.textContent = 'window.inlineRan = true';"
            "document.head.appendChild(inline);")
        self.assertIn(refused, ("script-src", "script-src-elem"))
        self.assertIsNone(s.driver.execute_script("return window.inlineRan"))
        # The window shows its own page and nothing else.
        s.driver.execute_script("location.href = 'https://example.com/'")
        time.sleep(0.5)
        self.assertTrue(s.driver.current_url.startswith("tavro://app/"), s.driver.current_url)
        # The theme lives in the page's storage on its own scheme, across loads.
        s.driver.execute_script("localStorage.setItem('theme', 'light')")
        s.driver.refresh()
        wait_for("the light theme", lambda: s.driver.execute_script(
            "return document.documentElement.dataset.theme") == "light")

    def test_page_bridge_needs_the_secret_and_the_origin(self):
        s = self.session
        s.env["TAVRO_PAGE_BRIDGE"] = "127.0.0.1:0"
        log = os.path.join(s.dir, "app.out")
        with open(log, "w") as out:
            app = subprocess.Popen([TAVRO_PC, "-autostart"], env=s.env, stdout=out, stderr=subprocess.STDOUT)
        try:
            line = wait_for("the page line", lambda: re.search(r"^page: (http://127\.0\.0\.1:(\d+)/\?secret=(\w+))$",
                                                               open(log).read(), re.M))
            port, secret = int(line.group(2)), line.group(3)
            self.assertGreaterEqual(len(secret), 32, "at least 128 bits")

            def get(path, headers=None):
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                connection.request("GET", path, headers=headers or {})
                response = connection.getresponse()
                return response.status, response.read(), response.getheader("Set-Cookie")

            for path in ("/", "/index.html", "/main.js", "/bridge.js", "/?secret=", "/?secret=" + "0" * len(secret),
                         "/?secret=" + secret[:-1]):
                self.assertEqual(get(path)[0], 403, path)
            status, body, cookie = get("/?secret=" + secret)
            self.assertEqual(status, 200)
            self.assertIn(b"bridge.js", body)
            self.assertEqual(get("/main.js", {"Cookie": cookie.split(";")[0]})[0], 200, "the cookie carries the secret")
            self.assertEqual(get("/favicon.ico", {"Cookie": cookie.split(";")[0]})[0], 200, "a browser's own request")

            def upgrade(query, origin):
                headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
                if origin:
                    headers["Origin"] = origin
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                connection.request("GET", "/.tavro-bridge" + query, headers=headers)
                return connection.getresponse().status

            own = f"http://127.0.0.1:{port}"
            self.assertEqual(upgrade("", own), 403, "no secret")
            self.assertEqual(upgrade("?secret=" + "f" * len(secret), own), 403, "a wrong secret")
            self.assertNotEqual(upgrade("?secret=" + secret, "http://evil.example"), 101, "a foreign origin")
            self.assertNotEqual(upgrade("?secret=" + secret, None), 101, "no origin")
            self.assertEqual(upgrade("?secret=" + secret, own), 101)

            # Through the socket the page calls App and hears its events.
            bridge = BridgeSocket(port, secret, own)
            self.assertEqual(bridge.ask({"id": 1, "call": "GetAppVersion", "args": []}),
                             {"id": 1, "ok": True, "value": "1.2.4"})
            self.assertEqual(bridge.ask({"id": 2, "call": "Nope", "args": []}),
                             {"id": 2, "ok": False, "error": "неизвестный метод Nope"})
            self.assertEqual(bridge.ask({"id": 3, "ready": True}), {"id": 3, "ok": True, "value": None})
            self.assertEqual(s.run_second_launch().returncode, 0)
            # The status poll's events may come first (held ones too, if this page listened first).
            events = [bridge.receive()]
            while events[-1].get("event") == "vpn:status":
                events.append(bridge.receive())
            self.assertEqual(events[-1], {"event": "window:shown", "data": None})
        finally:
            app.kill()
            app.wait()


if __name__ == "__main__":
    if not TAVRO_PC or not DEVBACKEND:
        raise SystemExit("TAVRO_PC and TAVRO_DEVBACKEND must name the programs")
    unittest.main(verbosity=2)
