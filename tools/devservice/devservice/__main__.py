"""Command line: `python -m devservice start|stop|account|devices|approve|...`."""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import os
import signal
import sys
import tempfile
import time
from pathlib import Path

from .client import Control, ControlError, FileResultError, read_ready
from .owner import DESKTOP_FAULTS
from .receipts import FileCommandError, ReceiptRejected
from .server import DevService, check_loopback, host_for_url
from .updates import FAULTS

DEFAULT_PORT = 8787
DEFAULT_CA_DIR = Path(tempfile.gettempdir()) / "velkoran-devservice-ca"


def _write_ready(path: Path, info: dict) -> None:
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(json.dumps(info))
    os.replace(tmp, path)


async def _serve(args) -> int:
    settings = {}
    if args.agent_reply_seconds is not None:
        settings["agent_reply_seconds"] = args.agent_reply_seconds
    if args.auto_approve:
        settings["auto_approve"] = True
    svc = DevService(host=args.host, ca_dir=args.ca_dir, state_file=args.state, access_ttl=args.access_ttl,
                     settings=settings)
    port = await svc.start(args.port)
    tls_port = None
    if args.https_port is not None:
        tls_port = await svc.listen("good", args.https_port)
    for spec in args.account or []:
        user, _, password = spec.partition(":")
        if user not in svc.state.data["accounts"]:
            svc.state.create_account(user, password)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, svc.stop_requested.set)
    host = host_for_url(args.host)
    ready = {"port": port, "pid": os.getpid(), "ca_dir": str(svc.ca.dir),
             "root_pem": str(svc.ca.root_pem), "base": f"http://{host}:{port}/mirvesta/",
             "tls_port": tls_port,
             "tls_base": f"https://localhost:{tls_port}/mirvesta/" if tls_port else None}
    if args.ready_file:
        _write_ready(Path(args.ready_file), ready)
    print(f"devservice listening on {ready['base']}", flush=True)
    if tls_port:
        print(f"HTTPS on {ready['tls_base']} (root certificate {ready['root_pem']})", flush=True)
    try:
        await svc.stop_requested.wait()
    finally:
        await svc.close()
        if args.ready_file:
            Path(args.ready_file).unlink(missing_ok=True)
    return 0


def _control(args) -> Control:
    if args.ready_file:
        return Control(read_ready(Path(args.ready_file), timeout=5)["port"])
    return Control(args.port)


def _stop(args) -> int:
    ready_path = Path(args.ready_file) if args.ready_file else None
    if ready_path is not None and not ready_path.exists():
        return 0  # nothing runs
    ctl = _control(args)
    pid = read_ready(ready_path, timeout=5)["pid"] if ready_path else None
    try:
        ctl.shutdown()
    except (OSError, ControlError):
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 15
    while pid and _running(pid) and not (ready_path and not ready_path.exists()):
        if time.monotonic() > deadline:
            print(f"devservice {pid} did not stop", file=sys.stderr)
            return 1
        time.sleep(0.05)
    if ready_path is not None:
        ready_path.unlink(missing_ok=True)
    return 0


def _running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
    except OSError:
        return False


def _print(obj) -> int:
    print(json.dumps(obj, ensure_ascii=False, indent=1))
    return 0


def _status(ctl: Control, args) -> int:
    return _final_job(lambda: ctl.relay_status(args.device_id, args.command_id, args.timeout))


def _youtube(ctl: Control, args) -> int:
    return _final_job(lambda: ctl.relay_youtube(args.device_id, args.video, args.query, args.command_id,
                                                args.timeout))


def _desktop(ctl: Control, args) -> int:
    return _final_job(lambda: ctl.relay_desktop(args.device_id, args.action, args.value, args.fault, args.timeout))


def _files(ctl: Control, args) -> int:
    """0: the verified file result is printed; 1: the device refused, its record failed or its outcome
    is unknown ("failed: CODE"), or its receipt is not to be trusted ("rejected: CODE"); 2 as for status."""
    try:
        parsed = json.loads(args.args)
    except ValueError as e:
        raise ValueError(f"the file arguments are not JSON: {e}") from None
    if not isinstance(parsed, dict):
        raise ValueError("the file arguments are not a JSON object")
    return _file_call(lambda: _print(ctl.relay_file(args.device_id, args.action, parsed, args.timeout)))


def _upload(ctl: Control, args) -> int:
    """Prints {"version", "size", "sha256"} of the uploaded file; exit codes as for files."""
    content = Path(args.local_file).read_bytes()

    def upload():
        version = ctl.upload_file(args.device_id, args.resource, args.path, content, args.chunk, args.resume,
                                  args.timeout)
        return _print({"version": version, "size": len(content), "sha256": hashlib.sha256(content).hexdigest()})
    return _file_call(upload)


def _download(ctl: Control, args) -> int:
    """Writes the file's content to LOCAL_FILE and prints {"size", "sha256"}; exit codes as for files."""
    def download():
        content = ctl.read_file(args.device_id, args.resource, args.path, args.timeout)
        Path(args.local_file).write_bytes(content)
        return _print({"size": len(content), "sha256": hashlib.sha256(content).hexdigest()})
    return _file_call(download)


def _search(ctl: Control, args) -> int:
    """Prints {"items", "pages", "visited"} of a recursive search; exit codes as for files."""
    def search():
        items, pages, visited = ctl.search_tree(args.device_id, args.resource, args.path, args.query, args.limit,
                                                args.timeout)
        return _print({"items": items, "pages": pages, "visited": visited})
    return _file_call(search)


def _file_call(ask) -> int:
    """0: ask() printed its result; 1: the device refused, its record failed or its outcome is unknown
    ("failed: CODE", "unknown:"), its receipt is not to be trusted ("rejected: CODE"), or its results
    do not fit together ("mismatch"); 2: no ready session, no final state in time, the session closed."""
    try:
        return ask()
    except (LookupError, ConnectionError, TimeoutError) as e:
        print(f"devservice: {e}", file=sys.stderr)
        return 2
    except ReceiptRejected as e:
        print(f"rejected: {e.code}")
        print(f"devservice: {e}", file=sys.stderr)
        return 1
    except FileCommandError as e:
        print(f"{e.state}: {e.code}" if e.code else f"{e.state}:")
        print(f"devservice: {e}", file=sys.stderr)
        return 1
    except FileResultError as e:
        print("mismatch")
        print(f"devservice: {e}", file=sys.stderr)
        return 1


def _final_job(ask) -> int:
    """0: a completed job's detail (a report or an action record) is printed; 1: the device reported
    failure or an unknown outcome (or no detail); 2: no ready session, no final state in time, or the
    session closed first."""
    try:
        job = ask()
    except (LookupError, ConnectionError, TimeoutError) as e:
        print(f"devservice: {e}", file=sys.stderr)
        return 2
    final = job["states"][-1]
    for problem in final["problems"]:
        print(f"devservice: warning: {problem}", file=sys.stderr)
    if job["state"] != "completed":
        print(f"{job['state']}: {final['detail']}")
        return 1
    if final["detail_json"] is None:
        print(final["detail"])
        print("devservice: the completed job's detail is not JSON", file=sys.stderr)
        return 1
    if not final["detail_canonical"]:
        print("devservice: warning: the detail is not its canonical JSON text", file=sys.stderr)
    return _print(final["detail_json"])


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="devservice", description="Local stand-in of the VELKORAN service.")
    sub = p.add_subparsers(dest="cmd", required=True)

    def target(sp):
        sp.add_argument("--port", type=int, default=DEFAULT_PORT, help="port of the running stand-in")
        sp.add_argument("--ready-file", help="find the running stand-in through its ready file")

    s = sub.add_parser("start", help="serve until interrupted")
    s.add_argument("--host", default="127.0.0.1", help="a loopback address (default 127.0.0.1)")
    s.add_argument("--port", type=int, default=DEFAULT_PORT, help="0 picks a free port")
    s.add_argument("--https-port", type=int, help="also serve HTTPS with the test CA (0 picks a port)")
    s.add_argument("--ca-dir", default=str(DEFAULT_CA_DIR), help="where the test CA lives or is made")
    s.add_argument("--state", help="JSON state file, loaded at start and written on every change")
    s.add_argument("--ready-file", help="write {port, pid, ca_dir, ...} here once listening")
    s.add_argument("--account", action="append", metavar="USER:PASSWORD", help="create this account at start")
    s.add_argument("--access-ttl", type=int, default=3600, help="lifetime of access tokens in seconds")
    s.add_argument("--agent-reply-seconds", type=float, metavar="N",
                   help="the agent takes up every recorded task and answers it after N seconds (0: never)")
    s.add_argument("--auto-approve", action="store_true", help="devices made by a sign-in start trusted")

    target(sub.add_parser("stop", help="stop a running stand-in"))
    a = sub.add_parser("account", help="create an account")
    target(a)
    a.add_argument("username")
    a.add_argument("password")
    target(sub.add_parser("devices", help="list devices"))
    ap = sub.add_parser("approve", help="mark a device trusted (the owner's approval)")
    target(ap)
    ap.add_argument("device_id")
    ap.add_argument("--revoke", action="store_true", help="mark it untrusted instead")
    target(sub.add_parser("requests", help="list the requests received"))
    target(sub.add_parser("connections", help="list the connections accepted"))
    target(sub.add_parser("reset", help="forget requests, connections, scripts and state"))
    tl = sub.add_parser("tls", help="open one more TLS listener of a profile")
    target(tl)
    tl.add_argument("profile", choices=["good", "unrelated-root", "wrong-host", "expired", "old-tls"])

    pl = sub.add_parser("pair-link", help="print a pairing link of an account's main device")
    target(pl)
    pl.add_argument("username", nargs="?", help="the account (may be left out when there is only one)")
    pl.add_argument("--expires-in", type=int, default=600, help="seconds the link is accepted (default 600)")
    pl.add_argument("--auto-answer", action="store_true", help="the main device answers as the request arrives")
    pl.add_argument("--fault", default="", help="a fault for that automatic answer")
    target(sub.add_parser("pairings", help="list pairing links and their state"))
    an = sub.add_parser("answer", help="let the main device answer a pending pairing request")
    target(an)
    an.add_argument("pairing_id", nargs="?", help="which pairing (may be left out when one waits)")
    an.add_argument("--fault", default="", help="answer with this fault")
    an.add_argument("--revision", type=int, help="revision of the signed grant")

    st = sub.add_parser("status", help="ask a device for its status report over its newest ready relay session")
    target(st)
    st.add_argument("device_id")
    st.add_argument("--command-id", help="the command id to send (default: a fresh one)")
    st.add_argument("--timeout", type=float, default=30, help="seconds to wait for the final job state (default 30)")

    target(sub.add_parser("conversations", help="list the conversations with their selection"))
    target(sub.add_parser("jobs", help="list the jobs made from accepted tasks"))
    js = sub.add_parser("job-state", help="set the state of a job, as the agent would move it on")
    target(js)
    js.add_argument("command_id")
    js.add_argument("state", help='e.g. running, completed, failed, unknown; "" lists the job without a state')
    target(sub.add_parser("tasks", help="list submitted tasks with what their check found"))
    cf = sub.add_parser("command-fault", help="make the next accepted task submissions go wrong after recording")
    target(cf)
    cf.add_argument("fault", choices=["server_error", "drop", "other_id", "none"])
    cf.add_argument("--times", type=int, default=1, help="how many submissions (default 1)")
    cf.add_argument("--status", type=int, default=503, help="status of server_error (default 503)")
    yt = sub.add_parser("youtube", help="ask a device to open a YouTube video or search over its newest ready relay session")
    target(yt)
    yt.add_argument("device_id")
    what = yt.add_mutually_exclusive_group(required=True)
    what.add_argument("--video", help="an 11-character video id")
    what.add_argument("--query", help="a search text")
    yt.add_argument("--command-id", help="the command id to send (default: a fresh one); repeat one to see the stored record")
    yt.add_argument("--timeout", type=float, default=30, help="seconds to wait for the final job state (default 30)")

    dk = sub.add_parser("desktop", help="send a desktop command signed by the main device over the device's newest "
                                         "ready relay session")
    target(dk)
    dk.add_argument("device_id")
    dk.add_argument("action", help="e.g. audio.key, app.launch, screen.lock, browser.open")
    dk.add_argument("value", nargs="?", default="", help='the action\'s argument (default "")')
    dk.add_argument("--fault", default="", choices=[k for k in DESKTOP_FAULTS if k],
                    help="have the main device get one thing wrong")
    dk.add_argument("--timeout", type=float, default=30, help="seconds to wait for the final job state (default 30)")

    fl = sub.add_parser("files", help="send a file command signed by the main device and print the result the "
                                       "device's signed receipt carries")
    target(fl)
    fl.add_argument("device_id")
    fl.add_argument("action", help="e.g. file.resources, file.list, file.stat, file.read, file.hash, file.mkdir, "
                                   "file.write, file.move, file.copy, file.trash, file.restore, file.search")
    fl.add_argument("args", nargs="?", default="{}",
                    help='the arguments as a JSON object, e.g. \'{"resource": "r-1", "path": "a.txt"}\' (default {})')
    fl.add_argument("--timeout", type=float, default=30, help="seconds to wait for the final job state (default 30)")

    up = sub.add_parser("upload", help="upload a local file to a new file on the device in file.write chunks, "
                                        "each answer and the whole checked")
    target(up)
    up.add_argument("device_id")
    up.add_argument("resource")
    up.add_argument("path", help="the new file's path inside the resource")
    up.add_argument("local_file")
    up.add_argument("--resume", action="store_true",
                    help="the file exists from an upload that stopped: check its bytes and continue from its size")
    up.add_argument("--chunk", type=int, default=4096, help="bytes per chunk, 1..4096 (default 4096)")
    up.add_argument("--timeout", type=float, default=30, help="seconds to wait for each command (default 30)")

    dl = sub.add_parser("download", help="read a file from the device in checked chunks into a local file")
    target(dl)
    dl.add_argument("device_id")
    dl.add_argument("resource")
    dl.add_argument("path")
    dl.add_argument("local_file")
    dl.add_argument("--timeout", type=float, default=30, help="seconds to wait for each command (default 30)")

    se = sub.add_parser("search", help="search a folder of the device recursively, every page, checked")
    target(se)
    se.add_argument("device_id")
    se.add_argument("resource")
    se.add_argument("path", nargs="?", default="", help="the folder (default: the resource's root)")
    se.add_argument("--query", default="", help="only names containing this text")
    se.add_argument("--limit", type=int, default=0, help="items per page (default: the PC's)")
    se.add_argument("--timeout", type=float, default=30, help="seconds to wait for each command (default 30)")

    pu = sub.add_parser("publish", help="serve a release directory (its release-signed.json and the archive it "
                                        "names) on the update channel")
    target(pu)
    pu.add_argument("dir")
    pu.add_argument("--key", help="the release's private key (PEM), so that faulty envelopes can be signed too")
    uf = sub.add_parser("update-fault", help="serve the update channel faulty until set to none")
    target(uf)
    uf.add_argument("fault", choices=("none",) + FAULTS)

    args = p.parse_args(argv)
    try:
        if args.cmd == "start":
            check_loopback(args.host)
            return asyncio.run(_serve(args))
        if args.cmd == "stop":
            return _stop(args)
        ctl = _control(args)
        if args.cmd == "account":
            return _print(ctl.create_account(args.username, args.password))
        if args.cmd == "devices":
            return _print(ctl.devices())
        if args.cmd == "approve":
            return _print(ctl.approve(args.device_id, not args.revoke))
        if args.cmd == "requests":
            return _print(ctl.requests())
        if args.cmd == "connections":
            return _print(ctl.connections())
        if args.cmd == "reset":
            ctl.reset()
            return 0
        if args.cmd == "pair-link":
            made = ctl.pairing_link(args.username, expires_in=args.expires_in,
                                    auto_answer=True if args.auto_answer else None, fault=args.fault)
            print(made["link"])
            return 0
        if args.cmd == "pairings":
            return _print(ctl.pairings())
        if args.cmd == "answer":
            done = ctl.answer_pairing(args.pairing_id, args.fault,
                                      None if args.revision is None else {"revision": args.revision})
            return _print(done)
        if args.cmd == "status":
            return _status(ctl, args)
        if args.cmd == "conversations":
            return _print(ctl.conversations())
        if args.cmd == "jobs":
            return _print(ctl.jobs())
        if args.cmd == "job-state":
            return _print(ctl.set_job_state(args.command_id, args.state or None))
        if args.cmd == "tasks":
            return _print(ctl.tasks())
        if args.cmd == "command-fault":
            fault = "" if args.fault == "none" else args.fault
            return _print(ctl.command_fault(fault, args.times, args.status))
        if args.cmd == "youtube":
            return _youtube(ctl, args)
        if args.cmd == "desktop":
            return _desktop(ctl, args)
        if args.cmd == "files":
            return _files(ctl, args)
        if args.cmd == "upload":
            return _upload(ctl, args)
        if args.cmd == "download":
            return _download(ctl, args)
        if args.cmd == "search":
            return _search(ctl, args)
        if args.cmd == "tls":
            return _print(ctl.start_tls(args.profile))
        if args.cmd == "publish":
            return _print(ctl.publish_release(Path(args.dir).resolve(), args.key and Path(args.key).resolve()))
        if args.cmd == "update-fault":
            return _print(ctl.update_fault("" if args.fault == "none" else args.fault))
    except (ValueError, OSError, ControlError, TimeoutError) as e:
        print(f"devservice: {e}", file=sys.stderr)
        return 2
    return 2


if __name__ == "__main__":
    sys.exit(main())
