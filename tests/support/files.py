"""File objects of the kinds a reader meets besides plain files."""

import io


class OneShot(io.RawIOBase):
    """A binary file that cannot seek, as a pipe or a socket gives: its data comes once."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.data.readinto(buffer)
