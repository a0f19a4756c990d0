"""The package installs with pip into a virtual environment made from
Debian's interpreter, offline (Debian's setuptools builds it), and the
installed command serves."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import unittest

import support
import harness  # from tests/, on the path that support sets


class Install(unittest.TestCase):
    def test_pip_install_into_a_virtual_environment(self):
        python = support.python_with("venv", "ensurepip", "setuptools")
        if python is None:
            harness.missing_tool("python3-venv and python3-setuptools are "
                                 "not installed")
        work = tempfile.mkdtemp(prefix="zedvarn-venv-")
        self.addCleanup(shutil.rmtree, work, True)
        venv = os.path.join(work, "venv")
        subprocess.run([python, "-m", "venv", "--system-site-packages", venv],
                       check=True, timeout=300)
        # A copy of the package, so that the build leaves no files in the
        # source tree.
        source = os.path.join(work, "python")
        shutil.copytree(support.PYTHON_DIR, source,
                        ignore=shutil.ignore_patterns("tests", "__pycache__",
                                                      "*.egg-info", "build"))
        venv_python = os.path.join(venv, "bin", "python")
        result = subprocess.run(
            [venv_python, "-m", "pip", "install", "--no-index",
             "--no-build-isolation", "--no-cache-dir", source],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300,
            env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
        self.assertEqual(result.returncode, 0, result.stdout.decode())

        # Imported from the environment, not from the source tree.
        env = {key: value for key, value in os.environ.items()
               if key != "PYTHONPATH"}
        where = subprocess.run(
            [venv_python, "-c", "import zedvarn.wsgi, zedvarn.stream; "
             "print(zedvarn.__file__)"], cwd=work, env=env, check=True,
            stdout=subprocess.PIPE, timeout=60).stdout.decode()
        self.assertTrue(where.startswith(venv), where)
        for name in ("zedvarn-wsgi", "zedvarn-asgi"):
            script = os.path.join(venv, "bin", name)
            usage = subprocess.run([script, "--help"],
                                   stdout=subprocess.PIPE, env=env,
                                   timeout=60)
            self.assertEqual(usage.returncode, 0, name)
            self.assertIn(b"MODULE:APP", usage.stdout)

        server = support.ServerProcess("wsgi_apps:validated",
                                       python=venv_python,
                                       source_package=False)
        self.addCleanup(server.cleanup)
        status, _, body = support.parse_cgi(support.request(server.port,
                                                            "/write"))
        self.assertEqual(body, b"first second third")
        self.assertEqual(server.stop(), 0)
        server = support.ServerProcess("asgi_apps:checked", "--workers", "0",
                                       python=venv_python,
                                       source_package=False,
                                       module="zedvarn.asgi")
        self.addCleanup(server.cleanup)
        status, _, body = support.parse_cgi(support.request(server.port,
                                                            "/write"))
        self.assertEqual(body, b"first second third")
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
