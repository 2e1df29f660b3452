"""The relay's reachability through the real nolvi: the front end's network
signal, the health probe against nothing, a web server and a real relay,
the relay used without a configured address, and the start-up notice for
an address that can't be used."""

import http.server
import socket
import threading
import unittest

from nolvi_harness import Locations, Nolvi
from relay_harness import Relay


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def with_relay_url(url):
    loc = Locations()
    with open(loc.config, "w") as f:
        f.write("version = 1\n")
        if url is not None:
            f.write('\n[sync]\nrelay_url = "%s"\n' % url)
    return loc


class PlainWebServer:
    """Python's own HTTP server, answering every GET 200 without the relay's
    header."""

    def __enter__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("content-length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class Reachability(unittest.TestCase):
    def health(self, app):
        r = app.call("sync_relay_health", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def test_nothing_listening_then_the_network_signal(self):
        loc = with_relay_url("http://127.0.0.1:%d" % free_port())
        with Nolvi(loc) as app:
            self.assertEqual(self.health(app), "relay-unreachable")
            r = app.call("sync_set_reachability", {"online": False})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(r.value)
            self.assertEqual(self.health(app), "offline")
            # The network back: unknown until the relay is asked again.
            self.assertIsNone(app.call("sync_set_reachability", {"online": True}).value)
            self.assertEqual(self.health(app), "relay-unreachable")
            refused = app.call("sync_set_reachability", {"online": "yes"})
            self.assertNotEqual(refused.returncode, 0)
        loc.cleanup()

    def test_a_relay_is_online_and_a_web_server_is_not(self):
        with Relay() as relay:
            loc = with_relay_url("http://127.0.0.1:%d" % relay.port)
            with Nolvi(loc) as app:
                self.assertEqual(self.health(app), "online")
                app.call("sync_set_reachability", {"online": False})
                # The relay answering overrides the front end's offline.
                self.assertEqual(self.health(app), "online")
            loc.cleanup()
        with PlainWebServer() as web:
            loc = with_relay_url("http://127.0.0.1:%d" % web.port)
            with Nolvi(loc) as app:
                self.assertEqual(self.health(app), "relay-unreachable")
            loc.cleanup()

    def test_without_an_address_the_relay_on_this_device_is_used(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", 8470))
            except OSError:
                self.skipTest("port 8470 is taken")
        relay = Relay(hooks=False)
        # Started on its own default address.
        i = relay.args.index("--listen")
        del relay.args[i:i + 2]
        with relay:
            self.assertEqual(relay.port, 8470)
            loc = with_relay_url(None)
            with Nolvi(loc) as app:
                self.assertEqual(self.health(app), "online")
                self.assertNotIn("Sync is off", app.output())
            loc.cleanup()

    def test_an_address_that_cant_be_used_turns_sync_off_at_start_up(self):
        loc = with_relay_url("http://relay.example")
        with Nolvi(loc) as app:
            self.assertTrue(app.wait_output(
                "Sync is off: the relay address must start with https:// (http:// is only for a "
                "relay on this device). Correct the relay address in Settings."), app.output())
        loc.cleanup()


if __name__ == "__main__":
    unittest.main()
