#!/usr/bin/python3
"""A folder mounted over FUSE that passes every call through to a backing
folder, and that stops answering when told, as a network or FUSE mount whose
server has gone quiet does: every call made meanwhile waits until it is told
to answer again.

    stalling_folder.py BACKING MOUNTPOINT

Commands on standard input, one a line: "stall", "release". Lines on
standard output: "mounted" once the mount answers, "stalled <call>" for the
first call held by each stall, and "released" once held calls go on.
"""
import errno
import os
import sys
import threading

try:
    from fusepy import FUSE, FuseOSError, Operations  # Debian names the module so
except ImportError:
    from fuse import FUSE, FuseOSError, Operations


class Gate:
    def __init__(self):
        self._open = threading.Event()
        self._open.set()
        self._lock = threading.Lock()
        self._told = False

    def stall(self):
        with self._lock:
            self._told = False
            self._open.clear()

    def release(self):
        self._open.set()

    def pass_through(self, call):
        if self._open.is_set():
            return
        with self._lock:
            if not self._told:
                self._told = True
                say("stalled " + call)
        self._open.wait()


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Stalling(Operations):
    def __init__(self, backing, gate):
        self.backing = backing
        self.gate = gate

    def __call__(self, call, path, *args):
        if call not in ("init", "destroy"):
            self.gate.pass_through(call)
        return super().__call__(call, path, *args)

    def init(self, path):
        # The kernel's first request: the mount is in place.
        say("mounted")

    def _full(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _os(self, function, *args):
        try:
            return function(*args)
        except OSError as error:
            raise FuseOSError(error.errno or errno.EIO)

    def getattr(self, path, fh=None):
        info = self._os(os.lstat, self._full(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime", "st_ctime", "st_ino")
        return {key: getattr(info, key) for key in keys}

    def readdir(self, path, fh):
        return [".", ".."] + self._os(os.listdir, self._full(path))

    def readlink(self, path):
        return self._os(os.readlink, self._full(path))

    def mkdir(self, path, mode):
        return self._os(os.mkdir, self._full(path), mode)

    def rmdir(self, path):
        return self._os(os.rmdir, self._full(path))

    def unlink(self, path):
        return self._os(os.unlink, self._full(path))

    def symlink(self, target, source):
        return self._os(os.symlink, source, self._full(target))

    def rename(self, old, new):
        return self._os(os.rename, self._full(old), self._full(new))

    def chmod(self, path, mode):
        return self._os(os.chmod, self._full(path), mode)

    def chown(self, path, uid, gid):
        return self._os(os.chown, self._full(path), uid, gid)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            return self._os(os.ftruncate, fh, length)
        return self._os(os.truncate, self._full(path), length)

    def utimens(self, path, times=None):
        return self._os(os.utime, self._full(path), times)

    def open(self, path, flags):
        return self._os(os.open, self._full(path), flags)

    def create(self, path, mode, fi=None):
        return self._os(os.open, self._full(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return self._os(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        return self._os(os.pwrite, fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        return self._os(os.fsync, fh)

    def release(self, path, fh):
        return self._os(os.close, fh)

    def statfs(self, path):
        info = self._os(os.statvfs, self._full(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                "f_frsize", "f_namemax")
        return {key: getattr(info, key) for key in keys}


def commands(gate):
    for line in sys.stdin:
        command = line.strip()
        if command == "stall":
            gate.stall()
        elif command == "release":
            gate.release()
            say("released")


def main():
    backing, mountpoint = sys.argv[1], sys.argv[2]
    gate = Gate()
    threading.Thread(target=commands, args=(gate,), daemon=True).start()
    # No caching: every call the app makes reaches this process, as it would
    # a server that has gone quiet.
    FUSE(Stalling(backing, gate), mountpoint, foreground=True, nothreads=False, attr_timeout=0, entry_timeout=0,
         negative_timeout=0)


if __name__ == "__main__":
    main()
