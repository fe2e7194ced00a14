#!/usr/bin/env python3
"""The device side of a pseudo-terminal for the Windows serial tests.

A test program running under Wine cannot make a pty, so it starts this
relay (Wine runs Linux programs too): the relay makes a pty pair in raw
mode, links the slave as LINK (the file the Wine prefix maps a COMn to),
connects to the test on 127.0.0.1:PORT, sends one line "PTY /dev/pts/N"
and then carries bytes both ways between the connection and the pty
master. The relay keeps the slave open itself, so the master sees no
hang-up while the port is closed. When the test closes the connection, the
device is unplugged: both sides of the pty are closed (the port sees a
hang-up), the link is removed, and the relay ends; it also ends if the
test goes away.

    pty_relay.py LINK PORT
"""
import os
import selectors
import socket
import sys
import tty


def main():
    link, port = sys.argv[1], int(sys.argv[2])
    master, slave = os.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    name = os.ttyname(slave)
    tmp = link + ".new.%d" % os.getpid()
    os.symlink(name, tmp)
    os.rename(tmp, link)
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn.settimeout(None)
    conn.sendall(("PTY %s\n" % name).encode())
    os.set_blocking(master, False)
    sel = selectors.DefaultSelector()
    sel.register(conn, selectors.EVENT_READ)
    sel.register(master, selectors.EVENT_READ)
    to_pty = b""
    try:
        while True:
            want = selectors.EVENT_READ | (selectors.EVENT_WRITE if to_pty else 0)
            sel.modify(master, want)
            for key, events in sel.select():
                if key.fileobj is conn:
                    data = conn.recv(65536)
                    if not data:
                        # What came before the unplug reaches the port first.
                        os.set_blocking(master, True)
                        while to_pty:
                            to_pty = to_pty[os.write(master, to_pty):]
                        return
                    to_pty += data
                elif events & selectors.EVENT_READ:
                    try:
                        data = os.read(master, 65536)
                    except (BlockingIOError, InterruptedError):
                        data = None
                    if data:
                        conn.sendall(data)
                if key.fileobj is master and events & selectors.EVENT_WRITE and to_pty:
                    try:
                        to_pty = to_pty[os.write(master, to_pty):]
                    except BlockingIOError:
                        pass
    except (ConnectionError, OSError):
        return
    finally:
        try:
            if os.readlink(link) == name:
                os.unlink(link)
        except OSError:
            pass
        os.close(master)
        os.close(slave)


if __name__ == "__main__":
    main()
