"""Part storage on an nginx, for benchmarks: the test service keeps the API and hands out nginx addresses.

The nginx (started by the bench: nginx_start in bench/common.sh) serves one folder, ROOT:
    PUT {base}/put/PATH   stores the body at ROOT/PATH, answering 200
    GET {base}/get/PATH   ROOT/PATH as a static file, with Range
Parts go to ROOT/parts/{id}/{part}. Once a transfer is complete, and after the service has answered, its parts
are joined in part order into ROOT/streams/{id} (written under another name, then renamed), which unlock names.
Nothing here injects faults: the tests keep the service's own storage.
"""

import os
import shutil
import threading


class Stream:
    """Stands for a sealed stream that lives on disk: the service reads only its length."""

    def __init__(self, size):
        self.size = size

    def __len__(self):
        return self.size


class NginxStorage:
    def __init__(self, base, root):
        self.base = base.rstrip("/")
        self.root = root
        self.joined = {}  # id -> an Event set once ROOT/streams/{id} is whole
        for folder in ("parts", "streams"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)

    def part_path(self, ident, part):
        return os.path.join(self.root, "parts", ident, str(part))

    def part_url(self, ident, part):
        return "%s/put/parts/%s/%d" % (self.base, ident, part)

    def stream_url(self, ident):
        """The address of a complete transfer's stream; waits until its parts are joined."""
        self.joined[ident].wait()
        return "%s/get/streams/%s" % (self.base, ident)

    def parts_fit(self, ident, lengths):
        """True when every part file is there with exactly its length; `lengths` maps part -> length."""
        for part, length in lengths.items():
            try:
                if os.stat(self.part_path(ident, part)).st_size != length:
                    return False
            except FileNotFoundError:
                return False
        return True

    def complete(self, ident, lengths):
        """The complete transfer's streams, and the job that joins its parts, to run once the answer is out."""
        done = self.joined[ident] = threading.Event()

        def join():
            # A join that fails leaves no stream, so a download of it ends with nginx's 404 rather than waiting.
            try:
                stream = os.path.join(self.root, "streams", ident)
                with open(stream + ".joining", "wb") as out:
                    for part in sorted(lengths):
                        with open(self.part_path(ident, part), "rb") as piece:
                            left = lengths[part]
                            while left:
                                copied = os.copy_file_range(piece.fileno(), out.fileno(), left)
                                if not copied:
                                    raise OSError("part %d of %s ended early" % (part, ident))
                                left -= copied
                os.replace(stream + ".joining", stream)
                shutil.rmtree(os.path.join(self.root, "parts", ident), ignore_errors=True)
            finally:
                done.set()

        return [Stream(sum(lengths.values()))], join

    def clear(self):
        """Drops every stored part and stream, as a reset of the service drops its transfers."""
        self.joined = {}
        for folder in ("parts", "streams"):
            shutil.rmtree(os.path.join(self.root, folder), ignore_errors=True)
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
