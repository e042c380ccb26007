"""The Debian packages as an administrator meets them: what they hold, what lintian says
of them, and an install into a scratch root that runs their real maintainer scripts and
then the installed server."""
import grp
import os
import re
import shutil
import stat
import subprocess

import pytest

from conftest import OFFER, WIPE, free_port, listening, read_exactly, read_until, stop_server, wait_for

BUILD = os.environ["QUORIN_BUILD_DIR"]
VERSION = os.environ["QUORIN_VERSION"]
# The guide and the manual pages come with the doc folder, when the tree has one.
HAS_DOCS = os.path.exists(os.path.join(os.environ["QUORIN_SOURCE_DIR"], "doc", "CMakeLists.txt"))
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
PROGRAM = "opt/QuorinSvc"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    out = tmp_path_factory.mktemp("debs")
    made = run(["cpack", "-G", "DEB", "-B", str(out), "--config", os.path.join(BUILD, "CPackConfig.cmake")],
               cwd=BUILD)
    assert made.returncode == 0, made.stdout + made.stderr
    files = {name: out / f"quorin-{name}_{VERSION}_{ARCH}.deb" for name in ("server", "monitor")}
    for path in files.values():
        assert path.exists(), sorted(os.listdir(out))
    return files


def contents(deb):
    """{path: (mode text, owner, link target or None)} of the package's files."""
    listing = run(["dpkg-deb", "--contents", str(deb)], check=True).stdout
    entries = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, rest = line.split(None, 5)
        path, _, target = rest.partition(" -> ")
        entries[path.removeprefix("./").rstrip("/")] = (mode, owner, target or None)
    return entries


def field(deb, name):
    return run(["dpkg-deb", "--field", str(deb), name], check=True).stdout.strip()


def member(deb, path):
    return run(["dpkg-deb", "--info", str(deb), path], check=True).stdout


def extract(deb, path):
    tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE)
    text = run(["tar", "-xO", "./" + path], stdin=tar.stdout, check=True).stdout
    tar.wait()
    return text


PROG = "-rwxr-xr-x"
DATA = "-rw-r--r--"
SERVER_FILES = {
    f"{PROGRAM}/QuorinSvc": (PROG, None),
    f"{PROGRAM}/QuorinSvcCtl": (PROG, None),
    f"{PROGRAM}/quorin-vmodem": (PROG, None),
    f"{PROGRAM}/QuorinTty": (PROG, None),
    f"{PROGRAM}/Logs": ("lrwxrwxrwx", "../../var/log/QuorinSvc"),
    "usr/sbin/QuorinSvc": ("lrwxrwxrwx", "/opt/QuorinSvc/QuorinSvc"),
    "usr/bin/QuorinSvcCtl": ("lrwxrwxrwx", "/opt/QuorinSvc/QuorinSvcCtl"),
    "usr/bin/QuorinTty": ("lrwxrwxrwx", "/opt/QuorinSvc/QuorinTty"),
    "lib/systemd/system/QuorinSvc.service": (DATA, None),
    "lib/systemd/system/QuorinTty@.service": (DATA, None),
    "etc/pam.d/quorinsvc": (DATA, None),
    "usr/share/quorin-server/make-sample-pem": (PROG, None),
    "usr/share/doc/quorin-server/copyright": (DATA, None),
    "usr/share/doc/quorin-server/changelog.gz": (DATA, None),
    "usr/share/lintian/overrides/quorin-server": (DATA, None),
}
MONITOR_FILES = {
    f"{PROGRAM}/QuorinSvcMon": (PROG, None),
    "usr/bin/QuorinSvcMon": ("lrwxrwxrwx", "/opt/QuorinSvc/QuorinSvcMon"),
    "usr/share/applications/QuorinSvcMon.desktop": (DATA, None),
    "etc/xdg/autostart/QuorinSvcMon.desktop": (DATA, None),
    "usr/share/icons/hicolor/scalable/apps/quorin-monitor.svg": (DATA, None),
    "usr/share/doc/quorin-monitor/copyright": (DATA, None),
    "usr/share/doc/quorin-monitor/changelog.gz": (DATA, None),
    "usr/share/lintian/overrides/quorin-monitor": (DATA, None),
    **{f"usr/share/icons/hicolor/{s}x{s}/apps/quorin-monitor.png": (DATA, None) for s in ICON_SIZES},
}
if HAS_DOCS:
    SERVER_FILES.update({f"{PROGRAM}/guide/index.htm": (DATA, None),
                         "usr/share/man/man8/QuorinSvc.8.gz": (DATA, None),
                         "usr/share/man/man8/QuorinSvcCtl.8.gz": (DATA, None),
                         "usr/share/man/man1/QuorinTty.1.gz": (DATA, None),
                         "usr/share/man/man5/quorin-server.ini.5.gz": (DATA, None)})
    MONITOR_FILES["usr/share/man/man1/QuorinSvcMon.1.gz"] = (DATA, None)


@pytest.mark.parametrize("name, expected, conffiles", [
    ("server", SERVER_FILES, "/etc/pam.d/quorinsvc"),
    ("monitor", MONITOR_FILES, "/etc/xdg/autostart/QuorinSvcMon.desktop"),
])
def test_files_modes_and_conffiles(debs, name, expected, conffiles):
    entries = contents(debs[name])
    for path, (mode, target) in expected.items():
        assert path in entries, f"{path} is missing from quorin-{name}"
        assert (entries[path][0], entries[path][2]) == (mode, target), path
    assert all(owner == "root/root" for _, owner, _ in entries.values())
    # A certificate's key is made on each machine, never shipped.
    assert not [p for p in entries if p.endswith(".pem")]
    assert member(debs[name], "conffiles").split() == [conffiles]


def test_depends_come_from_the_programs(debs):
    server = field(debs["server"], "Depends")
    for lib in ("libc6", "libssl3", "libsystemd0", "libpam0g", "passwd", "openssl"):
        assert re.search(rf"(^|, ){re.escape(lib)}\b", server), server
    # Opened only when a setting needs them, so not linked: recommended, with the
    # version the build was made against.
    recommends = field(debs["server"], "Recommends")
    for lib in ("libldap-2.5-0", "libodbc2", "libmicrohttpd12"):
        assert not re.search(rf"(^|, ){re.escape(lib)}\b", server), server
        assert re.search(rf"(^|, ){re.escape(lib)} \(>= [0-9][^)]*\)(,|$)", recommends), recommends
    assert "qt6" not in server, "the server must install without Qt"
    monitor = field(debs["monitor"], "Depends")
    assert f"quorin-server (= {VERSION})" in monitor, monitor
    assert "libqt6widgets6" in monitor, monitor
    for name in ("server", "monitor"):
        assert field(debs[name], "Version") == VERSION
        assert field(debs[name], "Package") == f"quorin-{name}"


UNITS = {
    "QuorinSvc.service": ("Type=notify", "ExecStart=/opt/QuorinSvc/QuorinSvc -service", "Restart=on-failure",
                          "RestartSec=5", "StartLimitBurst=3", "LimitNOFILE=524288", "TasksMax=16384", "WantedBy=multi-user.target"),
    # One device per configuration file, named by the instance.
    "QuorinTty@.service": ("ExecStart=/opt/QuorinSvc/QuorinTty --config /etc/quorin/tty/%i.conf",
                           "ConditionPathExists=/etc/quorin/tty/%i.conf", "Restart=on-failure",
                           "RestartPreventExitStatus=2", "WantedBy=multi-user.target"),
}


def test_packaged_unit_and_entries(debs, tmp_path):
    for name, lines in UNITS.items():
        unit = extract(debs["server"], f"lib/systemd/system/{name}")
        for line in lines:
            assert f"\n{line}\n" in unit, unit
        assert "QUORIN_DATA_DIR" not in unit
    menu = extract(debs["monitor"], "usr/share/applications/QuorinSvcMon.desktop")
    for line in ("Exec=QuorinSvcMon", "Icon=quorin-monitor", "Categories=System;Settings;"):
        assert f"\n{line}\n" in menu, menu
    autostart = extract(debs["monitor"], "etc/xdg/autostart/QuorinSvcMon.desktop")
    assert "\nExec=/opt/QuorinSvc/QuorinSvcMon -minimize\n" in autostart, autostart
    for name, text in (("menu", menu), ("autostart", autostart)):
        entry = tmp_path / f"{name}.desktop"
        entry.write_text(text)
        checked = run(["desktop-file-validate", str(entry)])
        assert checked.returncode == 0 and "error:" not in checked.stdout, checked.stdout


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_finds_nothing_to_complain_of_in_the_units(debs, tmp_path):
    tree = tmp_path / "tree"
    run(["dpkg-deb", "-x", str(debs["server"]), str(tree)], check=True)
    for name in UNITS:
        # The programs are checked where the package put them in the tree.
        text = (tree / "lib/systemd/system" / name).read_text().replace("/opt/QuorinSvc/", f"{tree}/opt/QuorinSvc/")
        unit = tmp_path / name
        unit.write_text(text)
        verified = run(["systemd-analyze", "verify", "--man=no", str(unit)])
        assert verified.returncode == 0 and not verified.stderr.strip(), name + ": " + verified.stderr


def test_lintian_finds_no_errors_or_warnings(debs):
    out = run(["lintian", "--tag-display-limit", "0", str(debs["server"]), str(debs["monitor"])])
    tags = [line for line in out.stdout.splitlines() if line[:2] in ("E:", "W:")]
    if not HAS_DOCS:
        # The manual pages come with the doc folder.
        tags = [t for t in tags if " no-manual-page " not in t]
    assert not tags, out.stdout + out.stderr
    assert out.returncode == 0, out.stdout + out.stderr


# --- an install into a scratch root, as dpkg --root runs it: maintainer scripts outside a
# chroot, with $DPKG_ROOT naming the root.

def make_root(root):
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"):
        (root / d).mkdir(parents=True)
    for name in ("var/lib/dpkg/status", "var/lib/dpkg/available"):
        (root / name).write_text("")
    (root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
    (root / "etc/shadow").write_text("root:*:19000:0:99999:7:::\n")
    (root / "etc/group").write_text("root:x:0:\n")
    (root / "etc/gshadow").write_text("root:*::\n")


def dpkg(root, *args):
    done = run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                "--log=/dev/null", *args])
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def mode_of(path):
    st = os.stat(path)
    return stat.S_IMODE(st.st_mode), st.st_gid


def group_id(root, name):
    for line in (root / "etc/group").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return int(fields[2])
    return None


def serve_one_tls_client(root, data, tmp_path):
    """Starts the installed server with a test data folder and its own virtual modem, as a
    command on the PATH would (through a link), and lets one TLS client talk to the modem
    with the certificate the install made. Returns the server's standard error."""
    program = root / PROGRAM
    modem = subprocess.Popen([str(program / "quorin-vmodem")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = free_port()
    link = tmp_path / "QuorinSvc"
    link.symlink_to(program / "QuorinSvc")
    try:
        device = modem.stdout.readline().decode().strip()
        (data / "ComPorts.ini").write_text(f"[SERIALCOMM]\r\n{device}=COM1\r\n")
        days = "".join(f"{d}=16777215\r\n" for d in ("ShSun", "ShMon", "ShTue", "ShWed", "ShThu", "ShFri", "ShSat"))
        (data / "Server.ini").write_text(
            f"[TCPIP]\r\nIPPortNumber={port}\r\n[SSL]\r\nUse SSL=1\r\nMethod=2\r\n"
            f"[Pool1]\r\nName=Modems\r\nAuth=0\r\nIdle=0\r\n1=COM1\r\n{days}")
        board = f"/quorin-package-{os.getpid()}-{port}"
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(QUORIN_DATA_DIR=str(data), QUORIN_BOARD_NAME=board)
        server = subprocess.Popen([str(link)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            assert wait_for(lambda: listening(port) or server.poll() is not None), "the server did not listen"
            assert server.poll() is None, server.stderr.read().decode()
            client = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-quiet"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                assert read_exactly(client.stdout, 18 + 48) == OFFER + WIPE
                client.stdin.write(b"ATI\r")
                client.stdin.flush()
                assert b"Quorin Virtual Modem" in read_until(client.stdout, b"OK\r\n")
            finally:
                client.stdin.close()
                client.terminate()
                client.wait()
            logs = root / "var/log/QuorinSvc/Modems.log"  # the one pool's log
            assert wait_for(lambda: logs.exists() and "\tCLOSE\t" in logs.read_text(errors="replace"))
        finally:
            stop_server(server)
            err = server.stderr.read().decode()
            try:
                os.unlink("/dev/shm" + board)
            except FileNotFoundError:
                pass
    finally:
        modem.terminate()
        modem.wait()
    return err


def test_install_serve_remove_purge_in_a_scratch_root(debs, tmp_path):
    root = tmp_path / "root"
    make_root(root)
    dpkg(root, "--install", str(debs["server"]), str(debs["monitor"]))

    gid = group_id(root, "quorin")
    assert gid is not None and gid < 1000, (root / "etc/group").read_text()
    for folder in ("var/lib/QuorinSvc", "var/lib/QuorinSvc/control", "var/log/QuorinSvc"):
        assert mode_of(root / folder) == (0o2770, gid), folder
    assert mode_of(root / "var/lib/QuorinSvc/Server.ini") == (0o660, gid)
    pem = root / PROGRAM / "sample.pem"
    assert mode_of(pem) == (0o640, gid)
    check = run(["openssl", "rsa", "-in", str(pem), "-passin", "pass:qindralu", "-check", "-noout"])
    assert check.returncode == 0, check.stderr
    wants = root / "etc/systemd/system/multi-user.target.wants/QuorinSvc.service"
    assert os.readlink(wants) == "/lib/systemd/system/QuorinSvc.service"
    # A QuorinTty device is the administrator's to enable, with its configuration file.
    assert not [p for p in (root / "etc/systemd").rglob("QuorinTty*")]
    tty_help = run([str(root / PROGRAM / "QuorinTty"), "--help"])
    assert tty_help.returncode == 0 and "/etc/quorin/tty/" in tty_help.stdout, tty_help.stderr

    # The installed server, from its program folder: logs land in the system's log folder.
    data = tmp_path / "data"
    data.mkdir()
    err = serve_one_tls_client(root, data, tmp_path)
    log = (root / "var/log/QuorinSvc/Modems.log").read_text(errors="replace")
    for event in ("Service Start", "\tOPEN\t", "\tCLOSE\t", "Service Stop"):
        assert event in log, log + err
    # The server runs outside the root and names the group through this machine's NSS: its
    # own quorin group when it has one (a package installed here), else the folder's.
    try:
        log_gid = grp.getgrnam("quorin").gr_gid
    except KeyError:
        log_gid = gid
    assert mode_of(root / "var/log/QuorinSvc/Modems.log") == (0o660, log_gid)

    # The package owns the service: the build-folder installer leaves it alone.
    refused = run([str(root / PROGRAM / "QuorinSvc"), "-instserv"],
                  env={"PATH": str(tmp_path / "no-commands"), "QUORIN_SYSROOT": str(root),
                       "QUORIN_DATA_DIR": str(data)})
    assert refused.returncode == 1
    assert "installed by the quorin-server package" in refused.stderr
    assert not (root / "etc/systemd/system/QuorinSvc.service").exists()

    # Removal keeps settings, logs, the certificate and the changed configuration files.
    dpkg(root, "--remove", "quorin-monitor", "quorin-server")
    assert not (root / PROGRAM / "QuorinSvc").exists()
    assert not (root / "lib/systemd/system/QuorinSvc.service").exists()
    for kept in ("var/lib/QuorinSvc/Server.ini", "var/log/QuorinSvc/Modems.log", f"{PROGRAM}/sample.pem",
                 "etc/pam.d/quorinsvc", "etc/xdg/autostart/QuorinSvcMon.desktop"):
        assert (root / kept).exists(), kept

    dpkg(root, "--purge", "quorin-monitor", "quorin-server")
    for gone in ("var/lib/QuorinSvc", "var/log/QuorinSvc", PROGRAM, "etc/pam.d/quorinsvc",
                 "etc/xdg/autostart/QuorinSvcMon.desktop", "etc/systemd/system/QuorinSvc.service"):
        assert not os.path.lexists(root / gone), gone
    assert not os.path.lexists(wants)
    assert group_id(root, "quorin") == gid  # files elsewhere may still be the group's
