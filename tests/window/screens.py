#!/usr/bin/python3
"""Screenshots of the real window for docs/screens/: the sign-in view, the
home screen disconnected, connected and holding traffic after a lost tunnel,
the servers (after a change, with its countdown), settings, diagnostics,
history, support chat and promo panels, and the devices and invitation
dialogs, in the dark and the light theme. Run by hand under a display or xvfb-run:

  TAVRO_PC=build/debug/src/tavro-pc TAVRO_DEVBACKEND=build/debug/tools/devbackend/tavro-devbackend \\
    xvfb-run -a -s "-screen 0 960x680x24" /usr/bin/python3 tests/window/screens.py docs/screens

The screen is the window's size, so the window (centred) covers it exactly;
the pictures are taken from the display, as a person sees the window.
"""

import os
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

from harness import Session, wait_for  # noqa: E402


def shoot(session, out_dir, name):
    time.sleep(1.2)  # let the connect effect's burst and the fonts settle
    path = os.path.join(out_dir, name + ".png")
    root = Gdk.get_default_root_window()
    Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(path, "png", [], [])
    print(path, flush=True)


def show_panel(session, name):
    session.driver.execute_script(
        "document.querySelector(`.nav-item[data-panel=\"${arguments[0]}\"]`).click()", name)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for theme in ("dark", "light"):
        s = Session()
        try:
            s.start_app()
            s.driver.execute_script("localStorage.setItem('theme', arguments[0]);", theme)
            s.driver.refresh()
            wait_for("a signed-out view", lambda: s.shown("screenOnboarding") or s.shown("screenLogin"))
            if s.shown("screenOnboarding"):
                shoot(s, out_dir, f"onboarding-{theme}")
                s.element("onbSkip").click()
            wait_for("the sign-in view", lambda: s.shown("screenLogin"))
            shoot(s, out_dir, f"sign-in-{theme}")

            s.sign_in_by_code()
            wait_for("the subscription card", lambda: s.text_of("subServer") not in ("", "—"))
            shoot(s, out_dir, f"home-disconnected-{theme}")

            s.element("btnConnect").click()
            wait_for("connected", lambda: s.text_of("chipText") == "Подключено")
            shoot(s, out_dir, f"home-connected-{theme}")

            show_panel(s, "server")
            wait_for("the latencies", lambda: s.driver.execute_script(
                "return document.querySelectorAll('#serversList .srv-ping:not(:empty)').length") >= 2)
            s.driver.execute_script("[...document.querySelectorAll('#serversList .srv')]"
                                    ".find((r) => r.textContent.includes('Нидерланды')).click()")
            wait_for("the countdown", lambda: s.shown("serverCooldown"))
            wait_for("the latencies again", lambda: s.driver.execute_script(
                "return document.querySelectorAll('#serversList .srv-ping:not(:empty)').length") >= 2)
            shoot(s, out_dir, f"servers-{theme}")

            show_panel(s, "settings")
            shoot(s, out_dir, f"settings-{theme}")

            show_panel(s, "diagnostics")
            s.element("diagRun").click()
            wait_for("the whole run", lambda: s.driver.execute_script(
                "return document.querySelectorAll('#diagSteps .step.done, #diagSteps .step.fail').length") == 8)
            shoot(s, out_dir, f"diagnostics-{theme}")

            show_panel(s, "history")
            wait_for("the history", lambda: s.driver.execute_script(
                "return document.querySelectorAll('#eventsList .ev').length") >= 2)
            shoot(s, out_dir, f"history-{theme}")

            show_panel(s, "support")
            s.element("chatText").send_keys("Не подключается дома, на работе всё хорошо")
            s.element("chatSend").click()
            wait_for("the answer", lambda: s.driver.execute_script(
                "return document.querySelectorAll('#chatList .chat-msg').length") == 2)
            shoot(s, out_dir, f"support-{theme}")

            show_panel(s, "promo")
            s.element("promoCode").send_keys("tavro30")
            s.element("promoSubmit").click()
            wait_for("the promo answer", lambda: s.text_of("promoResult") != "")
            shoot(s, out_dir, f"promo-{theme}")

            s.element("btnDevices").click()
            wait_for("the devices", lambda: s.driver.execute_script(
                "return document.querySelectorAll('#devList .device-row').length") >= 1)
            shoot(s, out_dir, f"devices-{theme}")
            s.driver.execute_script("closeDialog()")

            s.element("btnInvite").click()
            wait_for("the invitation", lambda: s.shown("invLink"))
            shoot(s, out_dir, f"invite-{theme}")
            s.driver.execute_script("closeDialog()")

            show_panel(s, "home")
            s.service.lose_tunnel_with_kill_switch()
            wait_for("the hold", lambda: s.text_of("chipText") == "Трафик заблокирован")
            shoot(s, out_dir, f"home-kill-switch-{theme}")
        finally:
            s.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/screens")
