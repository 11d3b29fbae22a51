#!/usr/bin/env python3
"""What scripts/test-package needs beyond the shell.

  package_tools.py contents DEB TABLE
      The .deb's files (path, mode, owner) and conffiles against TABLE: every
      entry of either must be in the other.
  package_tools.py installed TABLE
      The installed files' mode and owner against TABLE's "installed" column.
  package_tools.py run-unit UNIT INSTANCE --out FILE --notify FILE --pid-file FILE
                   [--watchdog-usec N]
      Runs the unit's ExecStart= as systemd would run the service: its User=
      and Group= (through setpriv, with NoNewPrivileges= and an empty
      CapabilityBoundingSet=), UMask=, its Environment= and EnvironmentFile=,
      the directories of StateDirectory= and LogsDirectory= made and handed to
      the user with $STATE_DIRECTORY and $LOGS_DIRECTORY, in /, with
      NOTIFY_SOCKET (and WATCHDOG_USEC for WatchdogSec=) pointing at a
      datagram socket whose messages are appended to the --notify file, one
      per line. Exits with the service's status (128 + signal when killed).
  package_tools.py stub-has RECORDS FIELD VALUE
      Exit 0 when a notification sitestub recorded in RECORDS carries a
      record whose body has FIELD equal to VALUE.

TABLE: one entry per line, "#" starts a comment:
  path  mode  owner  conffile  installed
path as in the package (a folder ends in /); mode in octal; owner
user:group; conffile "yes" or "-"; installed "mode user:group" once the
package is configured, or "=" for the same as in the package.
"""
import argparse
import grp
import io
import os
import pwd
import re
import secrets
import shlex
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading


def fail(text):
    print(f"package_tools: {text}", file=sys.stderr)
    sys.exit(1)


def read_table(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if len(words) == 5 and words[4] == "=":
                installed = None
            elif len(words) == 6:
                installed = (words[4], words[5])
            else:
                fail(f"{path}:{n}: want path mode owner conffile installed, got {line!r}")
            rows.append({"path": words[0], "mode": words[1], "owner": words[2],
                         "conffile": words[3] == "yes", "installed": installed, "line": n})
    return rows


def deb_member(deb, which):
    """The .deb's data (--fsys-tarfile) or control (--ctrl-tarfile) archive."""
    out = subprocess.run(["dpkg-deb", which, deb], check=True, capture_output=True).stdout
    return tarfile.open(fileobj=io.BytesIO(out))


def contents(args):
    table = read_table(args.table)
    got = {}
    for m in deb_member(args.deb, "--fsys-tarfile"):
        path = m.name.removeprefix("./")
        if path in ("", "."):
            continue
        if m.isdir():
            path += "/"
        got[path] = (f"{stat.S_IMODE(m.mode):04o}", f"{m.uname}:{m.gname}")
    ctrl = deb_member(args.deb, "--ctrl-tarfile")
    conffiles = set()
    try:
        text = ctrl.extractfile("./conffiles").read().decode()
        conffiles = {line.strip().lstrip("/") for line in text.splitlines() if line.strip()}
    except KeyError:
        pass
    problems = []
    want = {r["path"]: r for r in table}
    for path in sorted(set(got) - set(want)):
        problems.append(f"in the package, not in the table: {path} {got[path][0]} {got[path][1]}")
    for path in sorted(set(want) - set(got)):
        problems.append(f"in the table, not in the package: {path}")
    for path in sorted(set(want) & set(got)):
        r = want[path]
        if got[path] != (r["mode"], r["owner"]):
            problems.append(f"{path}: {got[path][0]} {got[path][1]}, the table says {r['mode']} {r['owner']}")
        if (path in conffiles) != r["conffile"]:
            problems.append(f"{path}: conffile {'yes' if path in conffiles else 'no'}, the table says "
                            f"{'yes' if r['conffile'] else 'no'}")
    for path in sorted(conffiles - set(got)):
        problems.append(f"conffile {path} is not in the package")
    if problems:
        fail("contents of " + args.deb + ":\n  " + "\n  ".join(problems))
    print(f"contents: {len(got)} entries and {len(conffiles)} conffiles as the table says")


def installed(args):
    problems = []
    for r in read_table(args.table):
        mode, owner = r["installed"] or (r["mode"], r["owner"])
        path = "/" + r["path"]
        try:
            st = os.lstat(path)
        except OSError as e:
            problems.append(f"{path}: {e.strerror}")
            continue
        have = (f"{stat.S_IMODE(st.st_mode):04o}",
                f"{pwd.getpwuid(st.st_uid).pw_name}:{grp.getgrgid(st.st_gid).gr_name}")
        if have != (mode, owner):
            problems.append(f"{path}: {have[0]} {have[1]}, want {mode} {owner}")
    if problems:
        fail("installed files:\n  " + "\n  ".join(problems))
    print("installed: every file's mode and owner as the table says")


class Unit:
    """The [Service] settings of a unit file, specifiers resolved."""

    def __init__(self, path, instance):
        name = os.path.basename(path)
        if "@." not in name:
            fail(f"{path}: not a template unit")
        prefix, suffix = name.split("@.", 1)
        self.name = f"{prefix}@{instance}.{suffix}"
        self.specifiers = {"i": instance, "I": instance, "n": self.name, "N": self.name.rsplit(".", 1)[0], "p": prefix,
                     "%": "%"}
        self.settings = {}
        section = None
        with open(path, encoding="utf-8") as f:
            lines = f.read().replace("\\\n", " ").splitlines()
        for line in lines:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]":
                continue
            key, _, value = line.partition("=")
            self.settings.setdefault(key.strip(), []).append(self.resolve(value.strip()))

    def resolve(self, value):
        def one(m):
            if m.group(1) not in self.specifiers:
                fail(f"{self.name}: specifier %{m.group(1)} is not known here")
            return self.specifiers[m.group(1)]
        return re.sub(r"%(.)", one, value)

    def get(self, key, default=None):
        values = self.settings.get(key)
        return values[-1] if values else default

    def all(self, key):
        return self.settings.get(key, [])


def seconds(text):
    m = re.fullmatch(r"(\d+)\s*(s|sec|min)?", text)
    if not m:
        fail(f"time span {text!r} is not understood here")
    return int(m.group(1)) * (60 if m.group(2) == "min" else 1)


def expand_word(word, env):
    """ExecStart=: $NAME alone is split into words, ${NAME} is one word."""
    m = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
    if m:
        return env.get(m.group(1), "").split()
    return [re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda v: env.get(v.group(1), ""), word)]


def environment_file(path, env):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            key, _, value = line.partition("=")
            words = shlex.split(value)
            env[key.strip()] = words[0] if len(words) == 1 else value.strip()


def make_dirs(base, entries, mode, user, group):
    """As systemd does: every folder made, the innermost one handed to the user."""
    made = []
    for entry in entries:
        for rel in entry.split():
            path = os.path.join(base, rel)
            os.makedirs(path, exist_ok=True)
            os.chown(path, user.pw_uid, group.gr_gid)
            os.chmod(path, mode)
            made.append(path)
    return made


def run_unit(args):
    unit = Unit(args.unit, args.instance)
    for key in unit.settings:
        if key.startswith("Exec") and key != "ExecStart":
            fail(f"{unit.name}: {key}= is not run here")
    user = pwd.getpwnam(unit.get("User", "root"))
    group = grp.getgrnam(unit.get("Group", grp.getgrgid(user.pw_gid).gr_name))
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "USER": user.pw_name,
           "LOGNAME": user.pw_name, "HOME": user.pw_dir, "SHELL": user.pw_shell,
           "INVOCATION_ID": secrets.token_hex(16)}
    state = make_dirs("/var/lib", unit.all("StateDirectory"), int(unit.get("StateDirectoryMode", "0755"), 8), user,
                      group)
    logs = make_dirs("/var/log", unit.all("LogsDirectory"), int(unit.get("LogsDirectoryMode", "0755"), 8), user,
                     group)
    if state:
        env["STATE_DIRECTORY"] = ":".join(state)
    if logs:
        env["LOGS_DIRECTORY"] = ":".join(logs)

    notify_dir = tempfile.mkdtemp(prefix="forumsync-notify.", dir="/tmp")
    os.chown(notify_dir, user.pw_uid, group.gr_gid)
    notify_path = os.path.join(notify_dir, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(notify_path)
    os.chown(notify_path, user.pw_uid, group.gr_gid)
    if unit.get("Type") == "notify":
        env["NOTIFY_SOCKET"] = notify_path
    if unit.get("WatchdogSec"):
        env["WATCHDOG_USEC"] = str(args.watchdog_usec or seconds(unit.get("WatchdogSec")) * 1_000_000)
    for assignments in unit.all("Environment"):
        for a in shlex.split(assignments):
            key, _, value = a.partition("=")
            env[key] = value
    for path in unit.all("EnvironmentFile"):
        optional = path.startswith("-")
        path = path.removeprefix("-")
        if os.path.exists(path):
            environment_file(path, env)
        elif not optional:
            fail(f"{unit.name}: EnvironmentFile={path} is missing")

    exec_start = shlex.split(unit.get("ExecStart", ""))
    if not exec_start or exec_start[0][0] in "-@:+!":
        fail(f"{unit.name}: ExecStart= {exec_start!r} is not run here")
    argv = []
    for word in exec_start:
        argv += expand_word(word, env)
    wrapper = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={group.gr_gid}", "--init-groups"]
    if unit.get("NoNewPrivileges") == "yes":
        wrapper.append("--no-new-privs")
    if unit.get("CapabilityBoundingSet", None) == "":
        wrapper += ["--bounding-set=-all", "--inh-caps=-all"]

    def collect():
        with open(args.notify, "a", encoding="utf-8") as out:
            while True:
                data = sock.recv(4096)
                if not data:
                    continue
                for line in data.decode(errors="replace").splitlines():
                    out.write(line + "\n")
                out.flush()

    threading.Thread(target=collect, daemon=True).start()
    with open(args.out, "ab") as out:
        umask = int(unit.get("UMask", "0022"), 8)
        proc = subprocess.Popen(wrapper + ["--"] + argv, env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, umask=umask)
    with open(args.pid_file + ".tmp", "w") as f:
        f.write(f"{proc.pid}\n")
    os.rename(args.pid_file + ".tmp", args.pid_file)
    # setpriv execs the program: the pid is the service's own.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: proc.send_signal(s))
    status = proc.wait()
    sock.close()
    os.unlink(notify_path)
    os.rmdir(notify_dir)
    sys.exit(status if status >= 0 else 128 - status)


def stub_has(args):
    import json
    try:
        with open(args.records, encoding="utf-8") as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue  # a line still being written
                if r.get("endpoint") != "notification" or r.get("reply_code") != 0:
                    continue
                for rec in r.get("records") or []:
                    body = rec.get("body")
                    if isinstance(body, dict) and str(body.get(args.field)) == args.value:
                        sys.exit(0)
    except FileNotFoundError:
        pass
    sys.exit(1)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("contents")
    c.add_argument("deb")
    c.add_argument("table")
    c.set_defaults(run=contents)
    i = sub.add_parser("installed")
    i.add_argument("table")
    i.set_defaults(run=installed)
    r = sub.add_parser("run-unit")
    r.add_argument("unit")
    r.add_argument("instance")
    r.add_argument("--out", required=True)
    r.add_argument("--notify", required=True)
    r.add_argument("--pid-file", required=True)
    r.add_argument("--watchdog-usec", type=int)
    r.set_defaults(run=run_unit)
    s = sub.add_parser("stub-has")
    s.add_argument("records")
    s.add_argument("field")
    s.add_argument("value")
    s.set_defaults(run=stub_has)
    args = p.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
