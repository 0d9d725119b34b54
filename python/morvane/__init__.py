"""Switch the relays of a chain of 8-channel serial relay cards.

    import morvane
    with morvane.Chain("/dev/ttyUSB0") as chain:
        chain.on(2, 8)              # card 2, relay 8
        print(chain.status(2))      # the card's relays as a byte

Every failure raises morvane.Error (or one of its subclasses PortBusy,
NoAnswer and AnswerRefused); an argument out of range raises ValueError
before anything is sent.
"""


class Error(Exception):
    """A failure of the chain or its port.

    kind       what went wrong, by name: "PortNotFound", "PortBusy",
               "PermissionDenied", "NoAnswer", "AnswerRefused", "LineLost",
               "Timeout", "Unsupported" or "Other"
    location   where the driver found it ("CRelayCard::Init : CreateFile")
    code       the system's error code (0 when none)
    text       the system's text for it, or what was found
    holder_pid PortBusy: the process holding the port's lock, when known
    reason     AnswerRefused: why the answer was refused
    """

    def __init__(self, message, kind="Other", location="", code=0, text="", holder_pid=None, reason=""):
        super().__init__(message)
        self.kind = kind
        self.location = location
        self.code = code
        self.text = text
        self.holder_pid = holder_pid
        self.reason = reason


class PortBusy(Error):
    """Another program holds the port (holder_pid says which, when known)."""


class NoAnswer(Error):
    """The frame went out and no card answered it."""


class AnswerRefused(Error):
    """Something came back that the answer check refused (reason says why)."""


from ._morvane import Chain  # noqa: E402  (the native part raises the classes above)

Chain.__module__ = __name__

__all__ = ["Chain", "Error", "PortBusy", "NoAnswer", "AnswerRefused"]
