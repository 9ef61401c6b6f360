"""A FUSE file system of one file, stalled.txt, whose every read waits STALL seconds before it
returns its data: a file whose data a user-mode file system does not bring, as a cloud-files
placeholder being fetched does.

    stalled_read_fs.py MOUNTPOINT STALL_SECONDS

Runs in the foreground until it is unmounted or killed."""
import errno
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

CONTENT = b"a b c d e\n"


class StalledRead(Operations):
    def __init__(self, stall):
        self.stall = stall

    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, "st_ctime": now, "st_mtime": now, "st_atime": now}
        if path == "/stalled.txt":
            return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": len(CONTENT),
                    "st_ctime": now, "st_mtime": now, "st_atime": now}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "stalled.txt"]

    def read(self, path, size, offset, fh):
        time.sleep(self.stall)
        return CONTENT[offset:offset + size]


if __name__ == "__main__":
    FUSE(StalledRead(float(sys.argv[2])), sys.argv[1], foreground=True, nothreads=False, allow_other=True,
         direct_io=True)
