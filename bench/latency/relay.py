#!/usr/bin/python3
"""A user-space link of a given round trip between a client and a server on loopback (this
kernel has no netem): every chunk read from one side is written to the other half a round trip
later, the end of a side's sending (FIN) too. The connection itself is made on loopback at once,
so the relay connects to the server only 1.5 round trips after it accepted the client (the SYN,
SYN-ACK and ACK a real link takes), and bytes the client sent meanwhile reach the server then.

The relay acknowledges late, as a far peer does: quick acknowledgements are kept off on its
sockets (TCP_QUICKACK 0 after every read, and every few milliseconds, since a delayed-ACK timer
that fires switches them back on), so the kernel delays each ACK by its delayed-ACK time (40 ms)
unless data goes back first. A client that writes twice without TCP_NODELAY then waits for the
first write's acknowledgement (Nagle) as it would on a real link. The relay's own writes go out
at once (TCP_NODELAY).

It counts the round trips of each connection: the connect, plus each flight of server bytes
(server chunks with no client chunk read in between), which is each wait of the client for the
server. One JSON line per finished connection goes to standard output:
  {"round_trips": 5, "client_bytes": 512, "server_bytes": 380, "ms": 262.4}

  /usr/bin/python3 bench/latency/relay.py --target 127.0.0.1:2525 --rtt-ms 50
prints "PORT <n>" (its loopback port) first; runs until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import json
import signal
import socket
import sys


# How often quick acknowledgements are switched off again: well within the delayed-ACK time.
ACK_REARM_S = 0.005


def keep_acks_late(sock):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 0)
    except OSError:
        pass


class Connection:
    def __init__(self, loop, client, target, half_s):
        self.loop = loop
        self.client = client
        self.target = target
        self.half = half_s
        self.start = loop.time()
        self.upstream = None
        self.connected = asyncio.Event()
        self.events = []  # (time read, 'c' or 's', bytes)

    async def run(self):
        self.client.setblocking(False)
        self.client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        keep_acks_late(self.client)
        client_side = asyncio.ensure_future(self.pump(self.client, 'c'))
        late = asyncio.ensure_future(self.keep_late())
        try:
            # The real link's handshake: SYN, SYN-ACK, then the ACK the server's accept waits for.
            await asyncio.sleep(3 * self.half)
            self.upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.upstream.setblocking(False)
            await self.loop.sock_connect(self.upstream, self.target)
            self.upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            keep_acks_late(self.upstream)
            self.connected.set()
            await asyncio.gather(client_side, self.pump(self.upstream, 's'))
        except OSError:
            client_side.cancel()
        finally:
            late.cancel()
            for sock in (self.client, self.upstream):
                if sock is not None:
                    sock.close()
        return self.stats()

    async def keep_late(self):
        while True:
            await asyncio.sleep(ACK_REARM_S)
            for sock in (self.client, self.upstream):
                if sock is not None and sock.fileno() >= 0:
                    keep_acks_late(sock)

    async def pump(self, source, tag):
        """Reads `source` until its end and writes each chunk to the other side half a round trip
        after it was read, in order."""
        queue = asyncio.Queue()
        writer = asyncio.ensure_future(self.deliver(queue, tag))
        while True:
            try:
                data = await self.loop.sock_recv(source, 65536)
            except OSError:
                data = b''
            now = self.loop.time()
            keep_acks_late(source)
            if data:
                self.events.append((now, tag, len(data)))
            # Client bytes sent before the upstream connection existed reach it when it does.
            due = now + self.half
            if tag == 'c':
                due = max(due, self.start + 3 * self.half)
            queue.put_nowait((due, data))
            if not data:
                break
        await writer

    async def deliver(self, queue, tag):
        if tag == 'c':
            await self.connected.wait()
        while True:
            due, data = await queue.get()
            delay = due - self.loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            target = self.upstream if tag == 'c' else self.client
            if not data:
                try:
                    target.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                await self.loop.sock_sendall(target, data)
            except OSError:
                return

    def stats(self):
        flights = 0
        previous = None
        for _, tag, _ in self.events:
            if tag == 's' and previous != 's':
                flights += 1
            previous = tag
        return {
            'round_trips': 1 + flights,
            'client_bytes': sum(n for _, tag, n in self.events if tag == 'c'),
            'server_bytes': sum(n for _, tag, n in self.events if tag == 's'),
            'ms': round((self.loop.time() - self.start) * 1000, 1),
        }


async def serve(target, half_s, port):
    loop = asyncio.get_running_loop()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', port))
    listener.listen(64)
    listener.setblocking(False)
    print('PORT %d' % listener.getsockname()[1], flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    async def one(client):
        stats = await Connection(loop, client, target, half_s).run()
        print(json.dumps(stats), flush=True)

    async def accept():
        while True:
            client, _ = await loop.sock_accept(listener)
            asyncio.ensure_future(one(client))

    acceptor = asyncio.ensure_future(accept())
    await stop.wait()
    acceptor.cancel()
    listener.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--target', required=True, help='HOST:PORT of the server')
    parser.add_argument('--rtt-ms', type=float, default=50.0)
    parser.add_argument('--port', type=int, default=0, help='loopback port to listen on')
    args = parser.parse_args()
    host, _, port = args.target.rpartition(':')
    asyncio.run(serve((host, int(port)), args.rtt_ms / 2000.0, args.port))


if __name__ == '__main__':
    sys.exit(main())
