"""The reference the task benches measure the node against: the exact
`apptainer exec ...` command the node ran for a task's step (recorded by
the `apptainer` wrapper zb_task_standin writes), run straight N times by
`xargs -P 4` through the same wrapper and stand-in."""
import os
import subprocess
import sys
import time


def recorded(work, n):
    """The recorded command, its environment, and a file of it N times."""
    argv = open(os.path.join(work, "argv")).read().splitlines()
    env = dict(os.environ)
    for line in open(os.path.join(work, "env")).read().splitlines():
        k, _, v = line.partition("=")
        env[k] = v
    if any(c.isspace() or c in "'\"\\" for a in argv for c in a):
        sys.exit(f"the recorded command needs quoting for xargs: {argv}")
    lines = os.path.join(work, "commands")
    with open(lines, "w") as f:
        f.write((" ".join(argv) + "\n") * n)
    return argv, env, lines


def reference(lines, env, n):
    """Runs per second of the command straight, 4 at once."""
    t0 = time.perf_counter()
    with open(lines) as f:
        subprocess.run(["xargs", "-P", "4", "-L", "1", "apptainer"], stdin=f, env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return n / (time.perf_counter() - t0)
