"""A stand-in of the service on a local socket: one JSON request and one JSON
response per connection, with a tunnel that comes up at once."""

import json
import os
import socket
import threading


def _status(state, server_name="", exit_ip="", message="", hold=False):
    return {
        "state": state,
        "serverName": server_name,
        "message": message,
        "exitIp": exit_ip,
        "internetOk": True if state == "connected" else None,
        "downSpeedKbps": 0,
        "upSpeedKbps": 0,
        "splitTunnel": state == "connected",
        "killSwitchEnabled": hold,
        "killSwitchHold": hold,
        "adBlockEnabled": True,
    }


class ScriptedService:
    def __init__(self, path, exit_ip="203.0.113.7"):
        self.path = path
        self.exit_ip = exit_ip
        self.requests = []
        self._status = _status("disconnected")
        self._lock = threading.Lock()
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(path):
            os.unlink(path)
        self._socket.bind(path)
        self._socket.listen(16)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def methods(self):
        with self._lock:
            return [r.get("method") for r in self.requests]

    def start_connecting(self):
        """A connection is on its way up (the tray's toggle may stop it)."""
        with self._lock:
            self._status = _status("connecting")

    def fail_tunnel(self):
        """The tunnel is gone for good and traffic goes around it."""
        with self._lock:
            self._status = _status("error", self._status["serverName"], message="Не удалось восстановить соединение")

    def lose_tunnel_with_kill_switch(self):
        """The tunnel is gone for good and the kill switch holds all traffic."""
        with self._lock:
            self._status = _status("error", self._status["serverName"], message="Не удалось восстановить соединение",
                                   hold=True)

    def close(self):
        self._socket.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def _serve(self):
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return
            with connection:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                try:
                    request = json.loads(data)
                except ValueError:
                    continue
                connection.sendall((json.dumps(self._answer(request)) + "\n").encode())

    def _answer(self, request):
        method = request.get("method")
        with self._lock:
            self.requests.append(request)
            if method == "connect":
                self._status = _status("connected", request.get("serverName", ""), self.exit_ip)
            elif method == "disconnect":
                self._status = _status("disconnected")
            if method in ("connect", "disconnect", "status", "check_internet"):
                return {"ok": True, "status": self._status}
            return {"ok": True}
