"""Staging of a build for the benchmarks that run the installed daemon.

stage(BUILD_DIR, PREFIX) runs `cmake --install BUILD_DIR --prefix PREFIX`
(as the tests' "install" fixture does into BUILD_DIR/stage) and returns the
staged daemon, PREFIX/sbin/qzup2d: the daemon then runs with the libraries
and RPATH of an installed tree, not of the build tree.
"""

import os
import subprocess


def stage(build, prefix, timeout=300):
    subprocess.run(["cmake", "--install", os.path.abspath(build), "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL, timeout=timeout)
    return os.path.join(prefix, "sbin/qzup2d")
