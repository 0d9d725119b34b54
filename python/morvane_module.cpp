// The Python module's native part, morvane._morvane: morvane::Chain for
// scripts. The exchanges run without the GIL, so that threads on different
// chains switch side by side; errors become the exceptions that
// morvane/__init__.py defines.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Chain.h"
#include "MorvaneConfig.h"
#include "RelayProtocol.h"

namespace py = pybind11;

namespace {

// Turns a failed Result into a Python exception. InvalidArgument becomes a plain ValueError.
// PortBusy, NoAnswer and AnswerRefused each get the class of that name from the morvane package,
// and every other kind gets morvane.Error. The instance is built from the message, the kind's
// name, location, code, text, the holder's pid or None, and the reason. It imports and builds
// Python objects, so the GIL must be held; every caller here reaches it only after the release
// scope in Run or in the constructor has ended.
[[noreturn]] void Raise(const morvane::Error& error) {
    if (error.kind == morvane::ErrorKind::InvalidArgument) throw py::value_error(error.Message());
    const char* type = "Error";
    switch (error.kind) {
    case morvane::ErrorKind::PortBusy: type = "PortBusy"; break;
    case morvane::ErrorKind::NoAnswer: type = "NoAnswer"; break;
    case morvane::ErrorKind::AnswerRefused: type = "AnswerRefused"; break;
    default: break;
    }
    const py::object cls = py::module_::import("morvane").attr(type);
    // holderPid is set only for some errors; when it is empty, the script sees None.
    py::object holder = error.holderPid ? py::object(py::int_(*error.holderPid)) : py::object(py::none());
    const py::object exception = cls(error.Message(), morvane::KindName(error.kind), error.location, error.code,
                                     error.text, holder, error.reason);
    // The built instance is set as the pending error and error_already_set is thrown, so pybind11
    // hands that very object to Python with its attributes instead of translating a C++ exception
    // of its own.
    PyErr_SetObject(cls.ptr(), exception.ptr());
    throw py::error_already_set();
}

// Gives back the Result's value, moved out, or raises the matching Python exception through Raise.
template <class T>
T Take(morvane::Result<T>&& result) {
    if (!result) Raise(result.error());
    return std::move(*result);
}

// The same for operations that return nothing, where only the failure matters.
void Take(morvane::Result<void>&& result) {
    if (!result) Raise(result.error());
}

// Resolves send()'s command argument. An int passes through unchecked, which leaves its range to
// Chain::Send; Send refuses code 9 as InvalidArgument. A str is upper-cased and looked up in
// kRelayCommandNames, so "get_port" finds GET_PORT's code. Any other type is a TypeError.
int CommandCode(const py::object& command) {
    if (py::isinstance<py::int_>(command)) return command.cast<int>();
    if (!py::isinstance<py::str>(command)) throw py::type_error("command: a name such as \"GET_PORT\", or a code");
    std::string name = command.cast<std::string>();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::uint8_t code = 0; code < kRelayCommandCount; ++code)
        if (name == kRelayCommandNames[code]) return code;
    // The message quotes the name as the script wrote it, not the upper-cased form.
    throw py::value_error("command: no command is called \"" + command.cast<std::string>() + "\"");
}

// A chain named in the configuration file stands for its port, as it does
// for relayctl and the dialog; any other name is a port name. A file with
// an error is the caller's to mend, so it raises before anything opens.
std::string ChainPort(std::string name, const std::optional<std::string>& configFile) {
    // Without an explicit file, a name that IsValidChainName refuses is used as the port without
    // reading any configuration, so such a port opens even when the default file is missing or
    // broken. When config is given, the file is always loaded and its errors always raise.
    if (!morvane::config::IsValidChainName(name) && !configFile) return name;
    auto loaded = morvane::config::LoadConfiguration(configFile);
    // LoadConfiguration yields either an error or a configuration. The error surfaces as
    // ValueError before any port is touched.
    if (auto* error = std::get_if<morvane::config::Error>(&loaded)) throw py::value_error(error->Message());
    const auto& configuration = std::get<morvane::config::Configuration>(loaded);
    // A name the file does not list falls through as a port name.
    if (const auto* chain = configuration.FindChain(name)) return chain->port;
    return name;
}

// The Python-facing chain. m_chain is its only state: null once closed, and shared so that an
// exchange in progress keeps the chain alive while another thread closes it.
class PyChain {
public:
    PyChain(std::string port, bool answersIn, double wait, std::optional<std::string> config) {
        // Written as !(wait >= 0) so that NaN is refused along with negative values.
        if (!(wait >= 0)) throw py::value_error("wait: seconds, 0 or more");
        // The name is resolved while the GIL is still held, since ChainPort can raise Python
        // exceptions.
        port = ChainPort(std::move(port), config);
        morvane::ChainOptions options;
        options.exchangeEnd = answersIn ? morvane::ExchangeEnd::AnswersIn : morvane::ExchangeEnd::QuietLine;
        options.waitSeconds = wait;
        // The Result is produced inside the GIL-free braces but read after them. Take may raise a
        // Python exception, which needs the GIL, so the optional carries the Result out of the
        // scope.
        std::optional<morvane::Result<morvane::Chain>> opened;
        {
            py::gil_scoped_release unlocked;
            opened.emplace(morvane::Chain::Open(std::move(port), std::move(options)));
        }
        // On success the chain moves into the shared_ptr. On failure Take raises and the object is
        // never constructed.
        m_chain = std::make_shared<morvane::Chain>(Take(std::move(*opened)));
    }

    // Each call holds the chain for its own duration, so that close() from
    // another thread waits for the exchange instead of pulling it away.
    template <class Operation>
    auto Run(Operation operation) {
        // m_chain is read here with the GIL held, and Close moves it out with the GIL held too, so
        // the two never overlap. The local copy keeps the chain alive past such a Close.
        std::shared_ptr<morvane::Chain> chain = m_chain;
        if (!chain) throw py::value_error("the chain is closed");
        // The GIL comes back when unlocked is destroyed after the operation returns, so the
        // caller's Take runs with it held.
        py::gil_scoped_release unlocked;
        return operation(*chain);
    }

    void Close() {
        // Moving m_chain out first marks the chain closed at once: later calls raise "the chain is
        // closed", and a second close() returns at the next line. The chain itself is destroyed
        // when its last copy goes, which may be the one inside a running exchange.
        std::shared_ptr<morvane::Chain> chain = std::move(m_chain);
        if (!chain) return;
        morvane::Result<void> closed;
        {
            py::gil_scoped_release unlocked;
            closed = chain->Close();
        }
        // A failed Close still leaves this object closed, because m_chain is already empty.
        Take(std::move(closed));
    }

    void Pulse(int card, int relay, double seconds) {
        // This is checked before the relay is switched, so a bad duration never leaves a relay on.
        if (!(seconds >= 0)) throw py::value_error("seconds: 0 or more");
        // If switching on fails, the exception leaves here before any wait.
        Take(Run([&](morvane::Chain& c) { return c.On(card, relay); }));
        // time.sleep, so that Ctrl+C ends the wait; the relay goes off all
        // the same.
        try {
            py::module_::import("time").attr("sleep")(seconds);
        } catch (...) {
            (void)Run([&](morvane::Chain& c) { return c.Off(card, relay); });
            // Rethrows the wait's own exception, often KeyboardInterrupt. The Off result above was
            // dropped so that it cannot take that exception's place.
            throw;
        }
        Take(Run([&](morvane::Chain& c) { return c.Off(card, relay); }));
    }

    py::list Send(const py::object& command, int card, int data) {
        // The command is resolved before the chain is touched, so a bad name raises without any
        // exchange.
        const int code = CommandCode(command);
        const morvane::Exchange exchange = Take(Run([&](morvane::Chain& c) { return c.Send(code, card, data); }));
        py::list frames;
        // Each frame becomes a tuple (command, address, data, checksum, verdict name), in the
        // order the exchange lists them.
        for (const auto& f : exchange.frames)
            frames.append(py::make_tuple(f.frame.command, f.frame.address, f.frame.data, f.frame.checksum,
                                         morvane::VerdictName(f.verdict)));
        return frames;
    }

    // Reads m_chain directly, so unlike cards and port it works on a closed chain.
    bool Closed() const { return !m_chain; }
    // Goes through Run, so on a closed chain this raises ValueError.
    int Cards() {
        return Run([](morvane::Chain& c) { return c.Cards(); });
    }
    std::string Port() {
        return Run([](morvane::Chain& c) { return c.Port(); });
    }

private:
    std::shared_ptr<morvane::Chain> m_chain;
};

}  // namespace

PYBIND11_MODULE(_morvane, m) {
    m.doc() = "The native part of the morvane module; import morvane instead.";

    py::class_<PyChain>(m, "Chain", R"(A chain of 8-channel relay cards on one port.

Chain(port, answers_in=True, wait=0, config=None) opens the port (a device
such as /dev/ttyUSB0 or COM3, rfc2217://HOST:PORT, socket://HOST:PORT, or
the name of a chain in the configuration file: `config`, else
$MORVANE_CONFIG, else ~/.config/morvane/morvane.toml, else
/etc/morvane/morvane.toml; a file with an error raises ValueError), sets
the line to 19200 8N1 and sends SETUP, which gives each card its address.
A missing, busy or silent port raises here: morvane.Error, with
morvane.PortBusy when another program holds it (after waiting up to
`wait` seconds for it) and morvane.NoAnswer when no card answers.

mqtt://BROKER[:PORT]/CHAIN opens a chain that morvaned serves: each call
goes to the service, which holds the line, and fails as it would on a local
chain; a service that does not answer raises morvane.Error (kind
PortNotFound here, LineLost later). It takes no answers_in=False.

answers_in=True ends each exchange as soon as the card's answer is in (a
few milliseconds); False reads until the line has been quiet for 450 ms.

Cards count from 1 to .cards, relays from 1 to 8; card 0 reaches every card
at once where a command allows it. An argument out of range raises
ValueError before anything is sent. The exchanges run without the GIL.

Used as a context manager, or closed with close(), the chain gives the
port back with its settings as they were found.)")
        .def(py::init<std::string, bool, double, std::optional<std::string>>(), py::arg("port"),
             py::arg("answers_in") = true, py::arg("wait") = 0.0, py::arg("config") = py::none())
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](PyChain& self, const py::object& type, const py::object&, const py::object&) {
                // An exception on its way out of the block is the news; a
                // failed restore behind it would hide it.
                if (type.is_none()) return self.Close();
                // Only a Python exception from the restore is swallowed. The lambda returns
                // nothing, so Python gets None, and the block's own exception is never suppressed.
                try {
                    self.Close();
                } catch (const py::error_already_set&) {
                }
            },
            "Gives the port back (close()).")
        .def("close", &PyChain::Close, "Gives the port back, with its settings as they were found. Safe to call twice.")
        .def_property_readonly("closed", &PyChain::Closed, "True once close() has run.")
        .def_property_readonly("cards", &PyChain::Cards, "The highest card address that SETUP found.")
        .def_property_readonly("port", &PyChain::Port, "The port's name as given.")
        .def(
            "on",
            [](PyChain& self, int card, int relay) {
                // Each switching method has the same shape: the lambda runs inside Run without the
                // GIL, then Take raises the matching exception with the GIL back.
                Take(self.Run([&](morvane::Chain& c) { return c.On(card, relay); }));
            },
            py::arg("card"), py::arg("relay"), "Switches relay 1..8 of the card on.")
        .def(
            "off",
            [](PyChain& self, int card, int relay) {
                Take(self.Run([&](morvane::Chain& c) { return c.Off(card, relay); }));
            },
            py::arg("card"), py::arg("relay"), "Switches relay 1..8 of the card off.")
        .def(
            "all_on", [](PyChain& self, int card) { Take(self.Run([&](morvane::Chain& c) { return c.AllOn(card); })); },
            py::arg("card"), "Switches every relay of the card on.")
        .def(
            "all_off",
            [](PyChain& self, int card) { Take(self.Run([&](morvane::Chain& c) { return c.AllOff(card); })); },
            py::arg("card"), "Switches every relay of the card off.")
        .def(
            "toggle",
            [](PyChain& self, int card, int mask) {
                Take(self.Run([&](morvane::Chain& c) { return c.Toggle(card, mask); }));
            },
            py::arg("card"), py::arg("mask"), "Changes over the relays whose bits are set in mask (bit 0: relay 1).")
        .def(
            "set",
            [](PyChain& self, int card, int relays) {
                Take(self.Run([&](morvane::Chain& c) { return c.Set(card, relays); }));
            },
            py::arg("card"), py::arg("relays"), "Sets all eight relays of the card from one byte (bit 0: relay 1).")
        .def(
            "status",
            [](PyChain& self, int card) {
                // Cast to int so the script gets a plain number from 0 to 255.
                return static_cast<int>(Take(self.Run([&](morvane::Chain& c) { return c.Status(card); })));
            },
            py::arg("card"), "The card's relays as a byte 0..255 (bit 0: relay 1).")
        .def(
            "options",
            [](PyChain& self, int card) {
                return static_cast<int>(Take(self.Run([&](morvane::Chain& c) { return c.Options(card); })));
            },
            py::arg("card"), "The card's option byte (0..3).")
        .def(
            "set_options",
            [](PyChain& self, int card, int options) {
                Take(self.Run([&](morvane::Chain& c) { return c.SetOptions(card, options); }));
            },
            py::arg("card"), py::arg("options"),
            "Sets the card's option byte: bit 0, it ignores broadcasts; bit 1, it does not pass them on.")
        .def("pulse", &PyChain::Pulse, py::arg("card"), py::arg("relay"), py::arg("seconds"),
             "Switches the relay on, waits the seconds, and switches it off (also when the wait is interrupted).")
        .def("send", &PyChain::Send, py::arg("command"), py::arg("card"), py::arg("data"),
             R"(Sends one frame as it is and returns the exchange.

command is a name ("GET_PORT", "SETUP", ...) or a code 0..8. The result lists
the frame sent and every frame that came back, as tuples
(command, address, data, checksum, verdict), verdict being "sent",
"accepted" or "refused". A refused or missing answer is part of the result,
not an exception.)")
        .def("__repr__", [](PyChain& self) {
            // Closed is checked first, because Port and Cards go through Run and would raise on a
            // closed chain.
            if (self.Closed()) return std::string("<morvane.Chain (closed)>");
            return "<morvane.Chain " + self.Port() + ", cards 1.." + std::to_string(self.Cards()) + ">";
        });
}
