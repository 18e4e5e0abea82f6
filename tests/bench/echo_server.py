"""The server side of the bare WebSocket echo: plain ws on loopback (aiohttp, as the stand-in's
relay), one connection, COUNT round trips of the same text, each after PAUSE seconds of quiet and timed
from just before the send to the echo's arrival. Prints the round trips in seconds as a JSON list, then closes.

    echo_server.py --ready-file F --payload-file P --count N [--pause PAUSE]
"""
import argparse
import asyncio
import json
import os
import pathlib
import time

from aiohttp import web


async def main(args) -> list[float]:
    payload = pathlib.Path(args.payload_file).read_text(encoding="utf-8")
    done = asyncio.get_running_loop().create_future()

    async def echo(request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        times = []
        for _ in range(args.count):
            await asyncio.sleep(args.pause)
            start = time.perf_counter()
            await ws.send_str(payload)
            answer = await ws.receive()
            times.append(time.perf_counter() - start)
            if answer.type != web.WSMsgType.TEXT or answer.data != payload:
                done.set_exception(RuntimeError(f"no echo: {answer.type}"))
                return ws
        await ws.close()
        done.set_result(times)
        return ws

    app = web.Application()
    app.router.add_get("/echo", echo)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    ready = pathlib.Path(args.ready_file)
    ready.with_suffix(".tmp").write_text(json.dumps({"port": port}))
    os.replace(ready.with_suffix(".tmp"), ready)
    try:
        return await asyncio.wait_for(done, args.timeout)
    finally:
        await runner.cleanup()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--payload-file", required=True)
    parser.add_argument("--count", type=int, default=21)
    parser.add_argument("--pause", type=float, default=0.0)
    parser.add_argument("--timeout", type=float, default=120)
    print(json.dumps(asyncio.run(main(parser.parse_args()))))
