"""The package build and the programs it lists: a build that could not make
some of them (here zedvarn-check and zedvarn-fcgi, configured without the
C++ library that they need) makes no package and says which programs are
missing and what to do; configured without zedvarn-fcgi (ZEDVARN_FCGI=OFF)
the package leaves out the program, its manual page and its units, and
lintian finds nothing to report.

Each case configures the package preset in a directory of its own, with
the gateway of this build's compiler (not musl) to keep it short."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness

CMAKE = os.environ.get("ZEDVARN_CMAKE") or shutil.which("cmake")
# A build of the C library alone, which makes the gateway but neither
# zedvarn-check nor zedvarn-fcgi.
WITHOUT_CXX_LIBRARY = "-DZEDVARN_CXX_LIBRARY=OFF"
BUILD_TIMEOUT = 600


@unittest.skipIf(harness.UNDER_WINE, "the package is built for Linux")
class PackageParts(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if CMAKE is None:
            harness.missing_tool("cmake is not installed")
        harness.require_tool("dpkg-shlibdeps", "dpkg-dev")
        harness.require_tool("dpkg-deb", "dpkg")

    def package(self, *options):
        """Configures, builds and packages; returns cpack's result and the
        build directory."""
        build = tempfile.mkdtemp(prefix="zedvarn-package-")
        self.addCleanup(shutil.rmtree, build, True)

        def run(*command):
            return subprocess.run(command, cwd=build, capture_output=True,
                                  text=True, timeout=BUILD_TIMEOUT)

        done = run(CMAKE, "--preset", "package", "-S", harness.SOURCE_DIR,
                   "-B", build, "-DZEDVARN_MUSL_GATEWAY=OFF", *options)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = run(CMAKE, "--build", build, "--parallel",
                   str(min(8, os.cpu_count() or 1)))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return run(os.path.join(os.path.dirname(CMAKE), "cpack"), "-G",
                   "DEB"), build

    def test_a_missing_program_fails_the_package_with_a_message(self):
        packaged, build = self.package(WITHOUT_CXX_LIBRARY)
        output = packaged.stdout + packaged.stderr
        self.assertNotEqual(packaged.returncode, 0, output)
        self.assertIn("The package lists programs this build did not make:",
                      output)
        self.assertIn("/usr/bin/zedvarn-check: zedvarn-check was not built: "
                      "it needs the C++ library (ZEDVARN_CXX_LIBRARY=ON)",
                      output)
        self.assertIn("/usr/bin/zedvarn-fcgi: zedvarn-fcgi was not built: it "
                      "needs Linux and the C++ library (ZEDVARN_CXX_LIBRARY=ON),"
                      " or configure with -DZEDVARN_FCGI=OFF", output)
        self.assertNotIn("zedvarn-wsgi", output)
        self.assertEqual([name for name in os.listdir(build)
                          if name.endswith(".deb")], [])

    def test_a_package_configured_without_it_leaves_all_of_it_out(self):
        packaged, build = self.package("-DZEDVARN_FCGI=OFF")
        self.assertEqual(packaged.returncode, 0,
                         packaged.stdout + packaged.stderr)
        deb = os.path.join(build, "zedvarn_1.0_amd64.deb")
        contents = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True,
                                  text=True, timeout=60).stdout
        self.assertNotIn("fcgi", contents)
        self.assertIn("./usr/bin/zedvarn-check", contents)
        for unit in ("zedvarn-wsgi@.service", "zedvarn-asgi@.service"):
            self.assertIn("./usr/lib/systemd/system/" + unit, contents)
        description = subprocess.run(
            ["dpkg-deb", "-f", deb, "Description"], capture_output=True,
            text=True, timeout=60).stdout
        self.assertNotIn("fcgi", description)
        lintian = shutil.which("lintian")
        if lintian is None:
            harness.missing_tool("lintian is not installed")
        done = subprocess.run(
            [lintian, "--pedantic", "--display-info", "--display-experimental",
             "--fail-on", "error,warning,info,pedantic,experimental", deb],
            capture_output=True, text=True, timeout=300)
        findings = [line for line in done.stdout.splitlines()
                    if not line.startswith("N:")]
        self.assertEqual((done.returncode, findings), (0, []), done.stderr)


if __name__ == "__main__":
    harness.main()
