#!/usr/bin/python3
"""tavro-pc on a desktop, driven for real: its tray item and menu as a panel
sees them over D-Bus, its notices as a notification server receives them, and
what becomes of the window where the desktop shows no tray. Each test has a
private session bus with stand-ins of those desktop services
(desktop_services.py), the development backend and a scripted service.

Run under `xvfb-run -a -s "-screen 0 1280x1024x24 -noreset"` with TAVRO_PC
and TAVRO_DEVBACKEND naming the programs (ctest does all of it)."""

import json
import os
import re
import subprocess
import threading
import unittest

from desktop_services import DesktopServices
from harness import DEVBACKEND, TAVRO_PC, Session, wait_for

TRIAL = " · подписка кончается через 3 дн."  # a new user's trial ends in three days


def process_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1].startswith("Z")  # a zombie has ended; its parent reaps it
    except FileNotFoundError:
        return True


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def read_json(path):
    try:
        return json.loads(read_text(path))
    except ValueError:
        return {}


def main_window():
    """The application window on the display: (id, viewable), or None while there is none."""
    info = subprocess.run(["xwininfo", "-name", "TAVRO"], capture_output=True, text=True)
    if info.returncode != 0:
        return None
    window_id = int(re.search(r"Window id: (0x[0-9a-f]+)", info.stdout).group(1), 16)
    return window_id, "Map State: IsViewable" in info.stdout


class RootMessages:
    """Requests that clients send to the window manager through the root
    window, as xev prints them; there is no window manager under Xvfb, so a
    request to minimise is seen here and nowhere else."""

    def __init__(self):
        self.process = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure", "-event",
                                         "property"], stdout=subprocess.PIPE, text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

        # Listening once it sees a change of the root window's properties.
        def listening():
            subprocess.run(["xprop", "-root", "-f", "_TAVRO_TEST", "8s", "-set", "_TAVRO_TEST", "?"], check=True)
            return "_TAVRO_TEST" in "".join(self.lines)

        wait_for("xev listening", listening)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def saw(self, message_type, window_id):
        text = "".join(self.lines)
        return re.search(rf"ClientMessage event, serial \d+, synthetic YES, window {window_id:#x},\n"
                         rf"\s+message_type 0x[0-9a-f]+ \({message_type}\)", text) is not None

    def stop(self):
        self.process.kill()
        self.process.wait()


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.addCleanup(self.session.close)

    def toggle_label(self):
        return self.session.desktop.menu()[2]["label"]  # between the two separators

    def test_the_menu_connects_the_title_follows_the_status_and_quit_ends_everything(self):
        s, tray = self.session, self.session.desktop
        s.start_app()
        wait_for("the tray item", tray.item)
        self.assertEqual([(e["type"], e["label"]) for e in tray.menu()],
                         [("standard", "Открыть TAVRO"), ("separator", ""), ("standard", "Подключить"),
                          ("separator", ""), ("standard", "Выход")])
        self.assertTrue(all(e["visible"] and e["enabled"] for e in tray.menu()))
        self.assertEqual(tray.title(), "TAVRO — отключено")
        # The mark by its full path (no theme folder of ours: AppIndicator's X11 fallback mishandles one).
        icon = tray.item_property("IconName")
        self.assertTrue(os.path.isabs(icon), icon)
        with open(icon, "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n", icon)
        self.assertEqual(tray.item_property("Status"), "Active")

        s.sign_in_by_code()
        wait_for("the trial's days in the title", lambda: tray.title() == "TAVRO — отключено" + TRIAL)
        # A connection on its way up can be stopped from the tray.
        s.service.start_connecting()
        wait_for("the connecting title", lambda: tray.title() == "TAVRO — подключение…" + TRIAL)
        self.assertEqual(self.toggle_label(), "Отключить")
        tray.click("Отключить")
        wait_for("the disconnect request", lambda: "disconnect" in s.service.methods())
        wait_for("the toggle to connect", lambda: self.toggle_label() == "Подключить")
        tray.click("Подключить")
        wait_for("the connect request", lambda: "connect" in s.service.methods())
        wait_for("the connected title", lambda: tray.title() == "TAVRO — защищено (Германия)" + TRIAL)
        wait_for("the toggle to disconnect", lambda: self.toggle_label() == "Отключить")

        # With a tray the close button hides the window, and the tray brings it back.
        s.driver.execute_script("document.getElementById('btnCloseWin').click()")
        wait_for("the hidden window", lambda: s.driver.execute_script("return document.visibilityState") == "hidden")
        tray.click("Открыть TAVRO")
        wait_for("the window shown again",
                 lambda: s.driver.execute_script("return document.visibilityState") == "visible")

        bus_name, _ = tray.item()
        pid = tray.pid_of(bus_name)
        connected_at = s.service.methods().index("connect")
        tray.click("Выход")
        wait_for("the application's end", lambda: process_ended(pid))
        self.assertIn("disconnect", s.service.methods()[connected_at:], "quitting takes the tunnel down")
        wait_for("the item gone from the tray", lambda: any(g["name"] == bus_name for g in tray.items_gone()))

    def test_notices_come_once_each_with_the_body_as_plain_text(self):
        s, desktop = self.session, self.session.desktop
        s.env["TAVRO_NOTICE_POLL_MS"] = "200"
        s.start_app()
        s.sign_in_by_code()

        def notices(summary):
            return [n for n in desktop.notices() if n["summary"] == summary]

        # The trial ends within three days: the first fetch of the subscription says so.
        wait_for("the expiry notice", lambda: notices("Подписка TAVRO скоро закончится"))
        # The first read of the queue after sign-in takes the position and shows nothing.
        queue = os.path.join(s.env["XDG_CONFIG_HOME"], "Tavro", "queue-notice.json")
        wait_for("the queue's position", lambda: isinstance(read_json(queue).get("lastId"), int))

        s.backend.notify("Скидка для вас", "<b>скидка</b> & бонус <a href=\"https://example.com\">тут</a>")
        notice = wait_for("the backend's notice", lambda: notices("Скидка для вас"))[0]
        self.assertEqual(notice["body"], "&lt;b&gt;скидка&lt;/b&gt; &amp; бонус "
                                         "&lt;a href=&quot;https://example.com&quot;&gt;тут&lt;/a&gt;")
        self.assertEqual(notice["app_name"], "TAVRO")
        with open(notice["app_icon"], "rb") as icon:
            self.assertEqual(icon.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertIs(notice["hints"].get("suppress-sound"), True)
        self.assertEqual(notice["expire_timeout"], -1, "the server's default duration")
        s.backend.notify("Ответ поддержки", "Мы ответили на ваш вопрос.")
        wait_for("the second notice", lambda: notices("Ответ поддержки"))

        # The tunnel fails, then the kill switch holds the traffic; the tray follows.
        desktop.click("Подключить")
        wait_for("the connected title", lambda: desktop.title() == "TAVRO — защищено (Германия)" + TRIAL)
        s.service.fail_tunnel()
        wait_for("the error title", lambda: desktop.title() == "TAVRO — ошибка" + TRIAL)
        self.assertEqual(self.toggle_label(), "Подключить")
        wait_for("the unprotected notice", lambda: notices("Вы не защищены"))
        s.service.lose_tunnel_with_kill_switch()
        wait_for("the blocked title", lambda: desktop.title() == "TAVRO — трафик заблокирован" + TRIAL)
        self.assertEqual(self.toggle_label(), "Отключить")
        wait_for("the kill-switch notice", lambda: notices("Трафик заблокирован"))
        desktop.click("Отключить")
        wait_for("the disconnected title", lambda: desktop.title() == "TAVRO — отключено" + TRIAL)

        self.assertEqual([n["body"] for n in notices("Вы не защищены")],
                         ["Не удалось восстановить подключение к VPN. Трафик идёт напрямую."])
        self.assertEqual([n["body"] for n in notices("Трафик заблокирован")],
                         ["Соединение с VPN потеряно. Интернет отключён, чтобы трафик не ушёл в обход."])
        for summary in ("Подписка TAVRO скоро закончится", "Скидка для вас", "Ответ поддержки"):
            self.assertEqual(len(notices(summary)), 1, summary)
        self.assertEqual(notices("Добро пожаловать"), [], "the backlog before sign-in is not replayed")


class WithoutTrayHostTest(unittest.TestCase):
    """Desktops with neither a StatusNotifierItem host nor a notification server."""

    def test_closing_minimises_and_notices_fail_into_the_log(self):
        s = Session(desktop=False)
        self.addCleanup(s.close)
        logs = os.path.join(s.env["ProgramData"], "TAVRO", "logs")
        os.makedirs(logs)
        with open(os.path.join(logs, "enabled"), "w") as switch:
            switch.write("1")
        s.start_app()
        s.sign_in_by_code()

        window_id, viewable = wait_for("the window", main_window)
        self.assertTrue(viewable)
        root = RootMessages()
        self.addCleanup(root.stop)
        s.driver.execute_script("document.getElementById('btnCloseWin').click()")
        wait_for("the request to minimise", lambda: root.saw("WM_CHANGE_STATE", window_id))
        self.assertEqual(s.driver.execute_script("return document.visibilityState"), "visible", "not hidden")
        self.assertEqual(main_window(), (window_id, True))

        # A notice nobody can show is logged, and the application goes on.
        s.element("btnConnect").click()
        wait_for("the connect request", lambda: "connect" in s.service.methods())
        s.service.fail_tunnel()
        log = os.path.join(logs, "app.log")
        wait_for("the failed notice in the log",
                 lambda: "уведомление о туннеле не показано: уведомление не показано: " in read_text(log))
        self.assertTrue(s.shown("shell"))

    def test_an_old_style_x11_tray_is_a_tray(self):
        s = Session(desktop=False)
        self.addCleanup(s.close)
        x11_tray = DesktopServices(s.bus.address, notifications=False, watcher=False, x11_tray=True)
        self.addCleanup(x11_tray.stop)
        s.start_app()
        wait_for("a signed-out view", lambda: s.shown("screenOnboarding") or s.shown("screenLogin"))
        # AppIndicator shows its icon there by itself: closing hides the window.
        s.driver.execute_script("document.getElementById('btnCloseWin').click()")
        wait_for("the hidden window", lambda: s.driver.execute_script("return document.visibilityState") == "hidden")


class AutostartTest(unittest.TestCase):
    """-autostart, without a driver: the window is never asked for."""

    def start(self, desktop):
        s = Session(desktop=desktop)
        self.addCleanup(s.close)
        app = subprocess.Popen([TAVRO_PC, "-autostart"], env=s.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)

        def end():
            app.kill()
            app.wait()

        self.addCleanup(end)
        return s

    def assert_minimised(self):
        wait_for("the window", lambda: main_window() and main_window()[1])
        hints = subprocess.run(["xprop", "-name", "TAVRO", "WM_HINTS"], capture_output=True, text=True).stdout
        self.assertIn("Initial state is Iconic State.", hints)

    def test_without_a_tray_the_window_starts_minimised(self):
        self.start(desktop=False)
        self.assert_minimised()

    def test_with_a_tray_the_window_stays_hidden_until_the_tray_goes(self):
        s = self.start(desktop=True)
        # Registered once the start-up is through: the window was not shown.
        wait_for("the tray item", s.desktop.item)
        window = main_window()
        self.assertTrue(window is None or not window[1], window)
        s.desktop.stop()
        self.assert_minimised()


if __name__ == "__main__":
    if not TAVRO_PC or not DEVBACKEND:
        raise SystemExit("TAVRO_PC and TAVRO_DEVBACKEND must name the programs")
    unittest.main(verbosity=2)
