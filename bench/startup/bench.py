#!/usr/bin/python3
"""Start-up of the main window: the time from starting the program to its main window mapped on a
virtual X server (Xvfb), beside the smallest Qt program showing one window, measured the same way in
the same run.

Usage: bench.py <build folder> [runs]
The build folder holds bin/KoaDiscTwin, bin/koa-regsvr, lib/*.so and bin/koa-qt-window-floor (build
it in Release). Each run starts a fresh process; "fresh" runs start on an empty registry (the first
start of a new user), "kept" runs on the registry the previous start left, "kept, bus" the same with a private session bus (as a desktop
session has: Qt's accessibility bridge asks it for the accessibility bus). The components are
registered before the clock starts. Prints the medians, the spread and the load average."""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, display, protocol

TIMEOUT_S = 30


def start_xvfb(work):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def window_name(d, w):
    try:
        prop = w.get_full_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
        if prop:
            return prop.value.decode("utf-8", "replace") if isinstance(prop.value, bytes) else str(prop.value)
        return w.get_wm_name() or ""
    except Exception:
        return ""


def timed_start(d, argv, env, caption):
    """Milliseconds from starting argv to a top-level window whose caption starts with caption being
    mapped; the window is then closed as the window manager's close button does."""
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    while d.pending_events():
        d.next_event()
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown = None
    deadline = start + TIMEOUT_S
    while shown is None and time.monotonic() < deadline:
        if not d.pending_events():
            select.select([d.fileno()], [], [], 0.05)
            if proc.poll() is not None:
                break
            if not d.pending_events():
                continue
        ev = d.next_event()
        if ev.type == X.MapNotify and window_name(d, ev.window).startswith(caption):
            shown = time.monotonic()
            window = ev.window
    if shown is None:
        proc.kill()
        proc.wait()
        raise SystemExit(f"{argv[0]}: no window '{caption}' appeared")
    ms = (shown - start) * 1000
    ev = protocol.event.ClientMessage(window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
                                      data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(ev)
    d.flush()
    try:
        proc.wait(timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return ms


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    program = os.path.join(build, "bin", "KoaDiscTwin")
    floor = os.path.join(build, "bin", "koa-qt-window-floor")
    print("load average at start:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    with tempfile.TemporaryDirectory(prefix="koa_startup_bench_") as work:
        os.chmod(work, 0o700)
        xvfb, disp = start_xvfb(work)
        try:
            for _ in range(100):
                try:
                    d = display.Display(disp)
                    break
                except Exception:
                    time.sleep(0.05)
            home = os.path.join(work, "home")
            os.makedirs(os.path.join(home, "Videos"), exist_ok=True)
            env = dict(os.environ, DISPLAY=disp, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_RUNTIME_DIR=work, QT_QPA_PLATFORM="xcb")
            env.pop("XDG_VIDEOS_DIR", None)
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)

            def registry(name, fresh):
                path = os.path.join(work, name)
                if fresh:
                    subprocess.run(["rm", "-rf", path], check=True)
                e = dict(env, KOA_REGISTRY_DIR=path)
                if fresh or not os.path.exists(path):
                    for lib in ("KoaOutside", "KoaRequant", "KoaCompactor3"):
                        subprocess.run([os.path.join(build, "bin", "koa-regsvr"), os.path.join(build, "lib", lib + ".so")],
                                       env=e, check=True, stdout=subprocess.DEVNULL)
                return e

            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True, env=env)
            bus_env = dict(registry("kept", True), DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip())
            times = {"koa fresh": [], "koa kept": [], "kept, bus": [], "qt floor": []}
            timed_start(d, [floor], env, "KOA Disc Twin floor")  # warm the file cache once
            timed_start(d, [program], registry("kept", True), "KOA Disc Twin")
            for _ in range(runs):
                times["koa fresh"].append(timed_start(d, [program], registry("fresh", True), "KOA Disc Twin"))
                times["koa kept"].append(timed_start(d, [program], registry("kept", False), "KOA Disc Twin"))
                times["kept, bus"].append(timed_start(d, [program], bus_env, "KOA Disc Twin"))
                times["qt floor"].append(timed_start(d, [floor], env, "KOA Disc Twin floor"))
            bus.kill()
            bus.wait()
        finally:
            xvfb.kill()
            xvfb.wait()
    print(f"start to main window mapped on Xvfb, {runs} runs each, ms:")
    for name, t in times.items():
        print(f"  {name:10s} median {statistics.median(t):6.1f}   min {min(t):6.1f}   max {max(t):6.1f}")
    floor_ms = statistics.median(times["qt floor"])
    print(f"  ratio koa kept / qt floor {statistics.median(times['koa kept']) / floor_ms:.2f}, "
          f"koa fresh / qt floor {statistics.median(times['koa fresh']) / floor_ms:.2f}")
    print("load average at end:", " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
