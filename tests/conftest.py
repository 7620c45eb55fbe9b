import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env_extra=None, timeout=60):
    """Runs `code` in a fresh interpreter; returns its stdout. Fails the test
    with the child's stderr if it exits non-zero."""
    env = dict(os.environ)
    env.update(env_extra or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture
def python():
    return run_python
