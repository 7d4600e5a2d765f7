#!/usr/bin/env python3
"""beacond's HTTP server end to end: the dispatch table and its answers, the
presentation redirect, GENA refusals, slots, time-outs and the limits on
request bodies, against the running daemon inside network namespaces.

The player namespace holds beacond on 198.51.100.1; requests come from a
control-point namespace on 198.51.100.2, with curl and xmllint as real peers
where they apply and raw sockets where the bytes on the wire matter. The
server's port is read from the player namespace's /proc/net/tcp, so the tests
need no multicast and also run for the target build under the emulator.
"""

import os
import re
import socket
import struct
import subprocess
import time
import unittest

from lab import device, programs
from lab.daemon import start_beacond, wait_until_running
from lab.http_peer import listening_ports, read_to_end
from lab.netns import Lab
from lab.programs import SLACK, need_lab, wait_for

PLAYER = "198.51.100.1"
CONTROL_POINT = "198.51.100.2"
# The emulated target build is several times slower; time bounds grow with it.

SERVER = b"Server: " + device.SERVER.encode() + b"\r\n"
BAD_REQUEST = b"HTTP/1.0 400 Bad Request\r\n" + SERVER + b"Content-Length: 0\r\n\r\n"
NOT_FOUND = b"HTTP/1.0 404 File Not Found\r\n" + SERVER + b"Content-Length: 0\r\n\r\n"
HEAD_OK = b"HTTP/1.0 200 OK\r\n" + SERVER + b"Content-Type: text/xml\r\n\r\n"
SCPD_BODY = (b'<?xml version="1.0" encoding="utf-8"?>'
             b'<scpd xmlns="urn:schemas-upnp-org:service-1-0">'
             b"<specVersion><major>1</major><minor>0</minor></specVersion>"
             b"<actionList /><serviceStateTable /></scpd>")
SCPD = (b"HTTP/1.0 200  OK\r\nCONTENT-TYPE:  text/xml\r\n" + SERVER +
        b"Content-Length: 186\r\n\r\n" + SCPD_BODY)
NO_NEW_SUBSCRIPTION = b"HTTP/1.1 412 Invalid Service Name\r\n\r\n"
UNKNOWN_RENEWAL = b"HTTP/1.1 412 Precondition Failed\r\n\r\n"
UNKNOWN_SID = b"HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n"


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def description(friendly_name, uuid):
    """The description response as the device builds it at start-up."""
    url = xml_escape(os.environ.get("MANUFACTURER_URL", device.DEFAULT_MANUFACTURER_URL))
    return (
        "HTTP/1.0 200  OK\r\nCONTENT-TYPE:  text/xml\r\n"
        "Server: %s\r\n\r\n"
        '<?xml version="1.0" encoding="utf-8"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
        "<specVersion><major>1</major><minor>0</minor></specVersion>"
        "<device><deviceType>%s</deviceType>"
        "<presentationURL>/web</presentationURL><friendlyName>%s</friendlyName>"
        "<manufacturer>%s</manufacturer><manufacturerURL>%s"
        "</manufacturerURL><modelDescription /><modelName /><modelNumber />"
        "<serialNumber>0000001</serialNumber><UDN>uuid:%s</UDN>"
        "<iconList><icon><mimetype>image/png</mimetype><width>16</width><height>16</height>"
        "<depth>32</depth><url>zenkite.png</url></icon></iconList>"
        "<serviceList><service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:"
        "WANCommonInterfaceConfig</serviceId><SCPDURL>MediaService/scpd.xml</SCPDURL>"
        "<controlURL>MediaService/control</controlURL><eventSubURL>MediaService/event"
        "</eventSubURL></service></serviceList></device></root>"
        % (device.DESCRIPTION_SERVER, device.DEVICE_TYPE, friendly_name, device.MANUFACTURER,
           url, uuid, device.SERVICE_TYPE)).encode()


def redirect(host, port):
    return ("HTTP/1.0 302 Temporary Redirect\r\nLocation: http://%s:%d/\r\n\r\n"
            % (host, port)).encode()


class Player:
    """beacond in a namespace of its own, with a control point beside it.

    With link=False the player has only its loopback interface, so the
    device has no address of its own, and requests come from inside."""

    def __init__(self, args=(), link=True):
        need_lab()
        self.lab = Lab()
        try:
            self.player = self.lab.ns("player")
            if link:
                self.control_point = self.lab.ns("cp")
                self.lab.link(self.player, PLAYER + "/24", self.control_point,
                              CONTROL_POINT + "/24")
                self.host = PLAYER
            else:
                self.control_point = self.player
                self.host = "127.0.0.1"
            self.proc = start_beacond(self.lab, self.player, args=args, hostname="box\n")
            ports = wait_for(lambda: [p for p in listening_ports(self.lab, self.player)
                                      if 50000 <= p <= 64999], 15 * SLACK)
            if not ports:
                raise AssertionError("beacond does not listen: %r" % (self.proc.poll(),))
            self.port = ports[0]
            # The HTTP socket is the first one the daemon opens: a search sent
            # now could come before the SSDP group is joined, and a SIGINT
            # before its handler is installed. The handler comes last.
            wait_until_running(self.lab, self.player, self.proc)
        except BaseException:
            self.lab.close()
            raise

    def close(self):
        """Stops the daemon with SIGINT; returns its exit status."""
        try:
            return self.lab.stop(self.proc)
        finally:
            self.lab.close()

    def connect(self, timeout=10.0):
        return self.lab.tcp_connect(self.control_point, (self.host, self.port),
                                    timeout=timeout * SLACK)

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def curl(self, *args):
        """Runs curl in the control point; returns (exit status, output bytes)."""
        result = self.lab.run(self.control_point,
                              ["curl", "-sS", "--max-time", str(int(10 * SLACK))] + list(args),
                              capture_output=True)
        return result.returncode, result.stdout


def exchange(player, request):
    with player.connect() as sock:
        sock.sendall(request)
        return read_to_end(sock)


def closes_after(sock):
    """Seconds until the peer ends the connection, and what it sent before."""
    start = time.monotonic()
    received = read_to_end(sock)
    return time.monotonic() - start, received


class Dispatch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.player = Player()
        cls.uuid = "3b9c1e42-5d07-4a8e-8088-" + PLAYER

    @classmethod
    def tearDownClass(cls):
        status = cls.player.close()
        assert status == 0, "beacond ended with %r after SIGINT" % status

    def test_curl_gets_every_answer_of_the_table(self):
        p = self.player
        desc = description("box (zenKite Lite)", self.uuid)
        rows = [
            (["-i", p.url("/")], 0, desc),
            (["-i", p.url("/MediaService/scpd.xml")], 0, SCPD),
            (["-i", p.url("/xMediaService/scpd.xml")], 0, NOT_FOUND),
            (["-i", p.url("/index.html")], 0, NOT_FOUND),
            (["-I", p.url("/")], 0, HEAD_OK),
            (["-I", p.url("/MediaService/scpd.xml")], 0, HEAD_OK),
            (["-I", p.url("/index.html")], 0, NOT_FOUND),
            (["-i", "-X", "POST", p.url("/MediaService/control")], 0, NOT_FOUND),
            (["-i", "-X", "POST", "-H", 'SOAPACTION: "urn:x#Get"', "--data", "<x/>",
              p.url("/MediaService/control")], 0, NOT_FOUND),
            (["-i", "-X", "POST", p.url("/other")], 52, b""),  # empty reply: closed
            (["-i", "-X", "get", p.url("/")], 0, BAD_REQUEST),
            (["-i", "-X", "PUT", p.url("/")], 0, BAD_REQUEST),
            (["-i", "-X", "OPTIONS", p.url("/")], 0, BAD_REQUEST),
            (["-i", p.url("/web")], 0, redirect(PLAYER, 8088)),
            (["-i", p.url("/web/x")], 0, redirect(PLAYER, 8088)),
            (["-i", p.url("/website")], 0, redirect(PLAYER, 8088)),
            (["-i", "-X", "POST", "--data", "a=b", p.url("/web")], 0, redirect(PLAYER, 8088)),
            (["-i", "-X", "SUBSCRIBE", "-H", "CALLBACK: <http://%s:5000/>" % CONTROL_POINT,
              "-H", "NT: upnp:event", "-H", "TIMEOUT: Second-1800",
              p.url("/MediaService/event")], 0, NO_NEW_SUBSCRIPTION),
            (["-i", "-X", "SUBSCRIBE", p.url("/other")], 0, NO_NEW_SUBSCRIPTION),
            (["-i", "-X", "SUBSCRIBE", "-H", "SID: uuid:1", "-H", "TIMEOUT: Second-1800",
              p.url("/MediaService/event")], 0, UNKNOWN_RENEWAL),
            (["-i", "-X", "SUBSCRIBE", "-H", "sid: uuid:1", p.url("/other")], 0,
             UNKNOWN_RENEWAL),
            (["-i", "-X", "UNSUBSCRIBE", "-H", "SID: uuid:1", p.url("/MediaService/event")], 0,
             UNKNOWN_SID),
            (["-i", "-X", "UNSUBSCRIBE", p.url("/MediaService/event")], 0, UNKNOWN_SID),
            (["-i", "-X", "UNSUBSCRIBE", "-H", "SID: uuid:1", p.url("/other")], 52, b""),
            (["-i", "-X", "SUBSCRIBE", p.url("/web")], 0, redirect(PLAYER, 8088)),
        ]
        for args, status, answer in rows:
            with self.subTest(args=args):
                got_status, got = p.curl(*args)
                self.assertEqual(got_status, status)
                self.assertEqual(got, answer)

    def test_exact_bytes_on_the_wire(self):
        desc = description("box (zenKite Lite)", self.uuid)
        rows = [
            (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", desc),
            (b"GET / HTTP/1.0\r\n\r\n", desc),
            (b"GET /MediaService/scpd.xml HTTP/1.1\r\n\r\n", SCPD),
            (b"GET XMediaService/scpd.xml HTTP/1.1\r\n\r\n", SCPD),
            (b"HEAD / HTTP/1.1\r\n\r\n", HEAD_OK),
            (b"GETS / HTTP/1.1\r\n\r\n", BAD_REQUEST),
            (b"SUBSCRIBE XMediaService/event HTTP/1.1\r\nSID:\r\n\r\n", UNKNOWN_RENEWAL),
            (b"UNSUBSCRIBE XMediaService/event HTTP/1.1\r\n\r\n", UNKNOWN_SID),
            # Two requests back to back on one connection: only the first is answered.
            (b"GET /index.html HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", NOT_FOUND),
            # A header block that does not parse is refused, never dispatched.
            (b"GET / HTTP/1.1\r\nHost x\r\n\r\n", BAD_REQUEST),
            (b"GET\r\n\r\n", BAD_REQUEST),
            (b"GET /web HTTP/1.1\r\n no colon\r\n\r\n", BAD_REQUEST),
        ]
        for request, answer in rows:
            with self.subTest(request=request):
                self.assertEqual(exchange(self.player, request), answer)

    def test_service_description_is_304_bytes(self):
        answer = exchange(self.player, b"GET /MediaService/scpd.xml HTTP/1.1\r\n\r\n")
        self.assertEqual(len(answer), 304)
        self.assertTrue(answer.endswith(b"\r\n\r\n" + SCPD_BODY))
        self.assertEqual(len(SCPD_BODY), 186)

    def test_xmllint_accepts_both_descriptions(self):
        for path in ("/", "/MediaService/scpd.xml"):
            with self.subTest(path=path):
                status, body = self.player.curl(self.player.url(path))
                self.assertEqual(status, 0)
                lint = subprocess.run(["xmllint", "--noout", "-"], input=body,
                                      capture_output=True)
                self.assertEqual(lint.returncode, 0, lint.stderr)

    def test_request_delivered_one_byte_at_a_time(self):
        request = b"GET / HTTP/1.1\r\nHost: 198.51.100.1\r\nUser-Agent: slow\r\n\r\n"
        with self.player.connect() as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for i in range(len(request)):
                sock.send(request[i:i + 1])
                time.sleep(0.02)
            self.assertEqual(read_to_end(sock), description("box (zenKite Lite)", self.uuid))

    def test_body_that_arrives_later_is_waited_for(self):
        with self.player.connect() as sock:
            # Headers late in the header time-out, body after it: the body has
            # its own deadline, counted from the end of the headers.
            time.sleep(2.0)
            sock.sendall(b"POST /web HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123")
            time.sleep(1.5)
            sock.settimeout(0.2)
            with self.assertRaises(socket.timeout):
                sock.recv(1)  # nothing is dispatched before the body is complete
            sock.settimeout(10 * SLACK)
            sock.sendall(b"456789")
            self.assertEqual(read_to_end(sock), redirect(PLAYER, 8088))

    def test_silent_connection_is_closed_after_three_seconds(self):
        with self.player.connect() as sock:
            elapsed, received = closes_after(sock)
        self.assertEqual(received, b"")
        self.assertGreaterEqual(elapsed, 2.8)
        self.assertLess(elapsed, 3.0 + 0.7 * SLACK)

    def test_body_that_never_comes_does_not_hold_the_slot(self):
        with self.player.connect() as sock:
            time.sleep(1.0)
            sock.sendall(b"POST /web HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123")
            elapsed, received = closes_after(sock)
        self.assertEqual(received, b"")
        self.assertGreaterEqual(elapsed, 2.8)
        self.assertLess(elapsed, 3.0 + 0.7 * SLACK)

    def test_content_lengths_it_will_not_buffer_are_refused(self):
        for value in (b"-1", b"-10", b"99999999999", b"4294967306", b"16385", b"2147483647"):
            with self.subTest(value=value):
                request = b"POST /web HTTP/1.1\r\nContent-Length: " + value + b"\r\n\r\nabc"
                self.assertEqual(exchange(self.player, request), BAD_REQUEST)
        # The largest body taken is answered as usual.
        body = b"x" * 16384
        request = b"POST /web HTTP/1.1\r\nContent-Length: 16384\r\n\r\n" + body
        self.assertEqual(exchange(self.player, request), redirect(PLAYER, 8088))

    def test_six_clients_at_once_are_all_served(self):
        socks = [self.player.connect() for _ in range(6)]
        try:
            for sock in socks:
                sock.sendall(b"GET / HTTP/1.1\r\n\r\n")
            desc = description("box (zenKite Lite)", self.uuid)
            for sock in socks:
                self.assertEqual(read_to_end(sock), desc)
        finally:
            for sock in socks:
                sock.close()

    def test_unanswered_requests_free_their_slots_at_once(self):
        socks = [self.player.connect() for _ in range(5)]
        try:
            for i, sock in enumerate(socks):
                sock.sendall(b"POST /other HTTP/1.1\r\nContent-Length: 2\r\n\r\nab" if i % 2 == 0
                             else b"UNSUBSCRIBE /other HTTP/1.1\r\nSID: x\r\n\r\n")
            for sock in socks:
                elapsed, received = closes_after(sock)
                self.assertEqual(received, b"")
                self.assertLess(elapsed, 1.0 * SLACK)
            # The five clients keep their ends open; a sixth is served at once.
            start = time.monotonic()
            self.assertEqual(exchange(self.player, b"GET /index.html HTTP/1.1\r\n\r\n"), NOT_FOUND)
            self.assertLess(time.monotonic() - start, 1.0 * SLACK)
        finally:
            for sock in socks:
                sock.close()

    def test_five_slow_clients_hold_a_sixth_no_longer_than_the_time_out(self):
        slow = [self.player.connect() for _ in range(5)]
        try:
            time.sleep(0.3)
            start = time.monotonic()
            with self.player.connect() as sock:
                sock.sendall(b"GET /index.html HTTP/1.1\r\n\r\n")
                self.assertEqual(read_to_end(sock), NOT_FOUND)
            elapsed = time.monotonic() - start
            self.assertGreater(elapsed, 2.0)  # it did wait for a slot
            self.assertLess(elapsed, 3.0 + 0.7 * SLACK)
        finally:
            for sock in slow:
                sock.close()

    def test_header_block_longer_than_the_buffer_is_not_answered(self):
        request = b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 3000 + b"\r\n\r\n"
        with self.player.connect() as sock:
            try:
                sock.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertEqual(read_to_end(sock), b"")

    def test_clients_that_reset_their_connection_do_not_end_the_daemon(self):
        linger = struct.pack("ii", 1, 0)
        for _ in range(30):
            sock = self.player.connect()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            sock.sendall(b"GET / HTTP/1.1\r\n\r\n")
            sock.close()  # reset, before the answer can be read
        self.assertEqual(exchange(self.player, b"GET /index.html HTTP/1.0\r\n\r\n"), NOT_FOUND)
        self.assertIsNone(self.player.proc.poll())


class PortOption(unittest.TestCase):
    def test_redirect_names_the_web_interface_port(self):
        player = Player(args=("--port", "9000"))
        try:
            for path in ("/web", "/web/x", "/website"):
                with self.subTest(path=path):
                    status, answer = player.curl("-i", player.url(path))
                    self.assertEqual(status, 0)
                    self.assertEqual(answer, redirect(PLAYER, 9000))
            status, answer = player.curl("-i", player.url("/"))
            self.assertIn(b"<UDN>uuid:3b9c1e42-5d07-4a8e-9000-198.51.100.1</UDN>", answer)
            # curl follows the redirect to the web interface, which is not there.
            status, _ = player.curl("-L", "--max-redirs", "1", player.url("/web"))
            self.assertEqual(status, 7)  # could not connect to 198.51.100.1:9000
        finally:
            self.assertEqual(player.close(), 0)


class NoAddress(unittest.TestCase):
    def test_redirect_is_complete_without_an_address_of_its_own(self):
        player = Player(link=False)
        try:
            self.assertEqual(exchange(player, b"GET /web HTTP/1.1\r\n\r\n"),
                             redirect("127.0.0.1", 8088))
            # No address, no identity: there is no description to serve yet.
            self.assertEqual(exchange(player, b"GET / HTTP/1.1\r\n\r\n"), NOT_FOUND)
            self.assertEqual(exchange(player, b"GET /MediaService/scpd.xml HTTP/1.1\r\n\r\n"),
                             SCPD)
        finally:
            self.assertEqual(player.close(), 0)


class Search(unittest.TestCase):
    def test_location_of_a_search_reply_leads_to_the_description(self):
        # The reply comes by unicast, so this works for the emulated target build too.
        player = Player()
        try:
            with player.lab.inside(player.control_point):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.bind((CONTROL_POINT, 0))
                sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                                socket.inet_aton(CONTROL_POINT))
            with sock:
                sock.settimeout(5)
                sock.sendto(b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                            b'MAN: "ssdp:discover"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n',
                            ("239.255.255.250", 1900))
                reply, _ = sock.recvfrom(4096)
            location = re.search(rb"\r\nLOCATION: (\S+)\r\n", reply).group(1).decode()
            self.assertEqual(location, "http://%s:%d/" % (PLAYER, player.port))
            status, answer = player.curl(location)
            self.assertEqual(status, 0)
            self.assertIn(b"<friendlyName>box (zenKite Lite)</friendlyName>", answer)
        finally:
            self.assertEqual(player.close(), 0)


if __name__ == "__main__":
    programs.main()
