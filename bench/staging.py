"""Staging of a build for the benchmarks that run the installed daemon.

stop(PROC) ends a helper process the benchmark started (a server, an rsync
daemon): SIGTERM, up to 30 s, then SIGKILL; nothing for one already gone.

stage(BUILD_DIR, PREFIX) runs `cmake --install BUILD_DIR --prefix PREFIX`
(as the tests' "install" fixture does into BUILD_DIR/stage) and returns the
staged daemon, PREFIX/sbin/qzup2d: the daemon then runs with the libraries
and RPATH of an installed tree, not of the build tree.
"""

import os
import signal
import subprocess


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def stage(build, prefix, timeout=300):
    subprocess.run(["cmake", "--install", os.path.abspath(build), "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL, timeout=timeout)
    return os.path.join(prefix, "sbin/qzup2d")
