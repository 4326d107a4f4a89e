"""The record of the service names clients asked the metadata service to
resolve: one name per line, in the order the requests came, appended to a
file and flushed at once, so that a test can read it while the simulator
still runs and find every name once the simulator has ended."""


class ResolvedNames:
    def __init__(self, path):
        self._file = open(path, "w", encoding="utf-8")

    def record(self, name):
        self._file.write(name + "\n")
        self._file.flush()

    def close(self):
        self._file.close()


def record(settings, name):
    """Records `name` when the metadata settings carry a record."""
    if settings.resolved_names is not None:
        settings.resolved_names.record(name)
