#!/usr/bin/python3
"""A third-party WebSocket peer (python3-websockets) for the transport's interop tests.

  ws_peer.py serve [CERT KEY]  serves on 127.0.0.1 (TLS when given a certificate), prints
                               the port, answers each binary message with a ping and its
                               echo; the binary message
                               b"send text" is answered with a text message and then the
                               binary message b"after text"; b"send fragments" is answered
                               with one message in three fragments, a ping between each.
  ws_peer.py client URL N      sends N binary messages of growing sizes with a ping after
                               each (every second one in fragments, a ping between each)
                               while reading the echo; exits 0 when the same bytes came back
                               (in any split).
"""
import asyncio
import ssl
import sys

import websockets


async def fragments(ws, parts):
    """Sends `parts` as the fragments of one message, a ping between each."""
    async def gen():
        for i, part in enumerate(parts):
            if i > 0:
                await ws.ping()
            yield part
    await ws.send(gen())


async def serve(cert, key):
    ctx = None
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)

    async def handler(ws, path=None):
        try:
            async for msg in ws:
                if msg == b"send text":
                    await ws.send("hello")
                    await ws.send(b"after text")
                elif msg == b"send fragments":
                    await fragments(ws, [b"frag-one ", b"frag-two ", b"frag-three"])
                else:
                    # A ping first: its pong crosses the peer's own data frames.
                    await ws.ping()
                    await ws.send(msg)
        except websockets.ConnectionClosed:
            pass

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        # Serve until the test closes our standard input.
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


async def client(url, n):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        sent = []

        async def send_all():
            for i in range(n):
                size = 1 + (i * 7919) % 200000
                out = bytes((i + j) % 251 for j in range(size))
                sent.append(out)
                if i % 2:
                    third = len(out) // 3
                    await fragments(ws, [out[:third], out[third:2 * third], out[2 * third:]])
                else:
                    await ws.send(out)
                # A ping between data messages: the peer's reply crosses its own data.
                await ws.ping()

        sender = asyncio.create_task(send_all())
        total = sum(1 + (i * 7919) % 200000 for i in range(n))
        got = b""
        while len(got) < total:
            msg = await ws.recv()
            if not isinstance(msg, bytes):
                print("text message", file=sys.stderr)
                return 1
            got += msg
        await sender
        if got != b"".join(sent):
            print("echo differs", file=sys.stderr)
            return 1
        # Every ping was answered with its own pong.
        pong = await ws.ping()
        await asyncio.wait_for(pong, 20)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        asyncio.run(serve(*(sys.argv[2:4] if len(sys.argv) > 3 else (None, None))))
    else:
        sys.exit(asyncio.run(client(sys.argv[2], int(sys.argv[3]))))
