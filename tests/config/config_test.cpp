/*
 * Tests for the configuration code. ParseConfiguration turns TOML text into a Configuration, or
 * into an Error that carries the file, the line and the text of the fault. A Configuration holds
 * chains, each with a port and relays named by card.relay references, plus an mqtt table. The
 * tests also cover IsValidChainName and Error::Message, and how LoadConfiguration and
 * DefaultConfigFile choose a file from an explicit path, the environment and the user's folders.
 * The ConfigSearch fixture saves and clears the search variables before each test and restores
 * them afterwards, so results do not depend on the machine's own environment.
 */
#include "MorvaneConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace morvane::config;

namespace {

// The overwrite flag of 1 makes setenv replace a value that is already set, which tests need when
// they change a variable several times.
void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// This is used both to clear the search variables before a test and to wipe a test's own values
// before the saved ones go back.
void UnsetEnv(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes it
#else
    unsetenv(name);
#endif
}

// The text is parsed under the name "rig.toml". A parse error is reported as a non-fatal failure
// with its full message, and an empty Configuration is returned so that the caller's size
// assertions stop the test instead of std::get throwing.
Configuration Parsed(std::string_view text) {
    auto result = ParseConfiguration(text, "rig.toml");
    if (auto* error = std::get_if<Error>(&result)) ADD_FAILURE() << error->Message();
    return std::holds_alternative<Configuration>(result) ? std::get<Configuration>(result) : Configuration{};
}

}  // namespace

// The file lists chain zeta before alpha-2_b and relays in the order DUT power, Lamp, Fan. The
// expected indexes follow that order, not the sorted order.
TEST(ConfigParse, ChainsRelaysAndMqttInFileOrder) {
    // Names out of alphabetical order: the file's order must survive the
    // parser's sorted tables.
    const auto configuration = Parsed(R"(
[mqtt]
broker = "mqtt://localhost:1883"
username = "lab"
password_file = "/etc/morvane/mqtt.pass"
ca_file = "/etc/ssl/ca.pem"
prefix = "lab"
discovery_prefix = "homeassistant"
name = "rack-host"
discovery = false
poll = 10

[chains.zeta]
port = "/dev/serial/by-id/usb-FTDI_FT232R_A10K1ABC-if00-port0"
[chains.zeta.relays]
"DUT power" = "2.8"
"Lamp"      = "1.1"
Fan = "02.03"

[chains.alpha-2_b]
port = "socket://lab-host:4001"
)");
    // The name passed to the parser is stored as the configuration's file.
    EXPECT_EQ(configuration.file, "rig.toml");
    ASSERT_EQ(configuration.chains.size(), 2u);
    const Chain& zeta = configuration.chains[0];
    EXPECT_EQ(zeta.name, "zeta");
    EXPECT_EQ(zeta.port, "/dev/serial/by-id/usb-FTDI_FT232R_A10K1ABC-if00-port0");
    ASSERT_EQ(zeta.relays.size(), 3u);
    EXPECT_EQ(zeta.relays[0].name, "DUT power");
    EXPECT_EQ(zeta.relays[0].ref, (RelayRef{2, 8}));
    EXPECT_EQ(zeta.relays[1].name, "Lamp");
    EXPECT_EQ(zeta.relays[1].ref, (RelayRef{1, 1}));
    EXPECT_EQ(zeta.relays[2].name, "Fan");
    // Leading zeros are accepted: "02.03" reads as card 2, relay 3.
    EXPECT_EQ(zeta.relays[2].ref, (RelayRef{2, 3}));
    EXPECT_EQ(configuration.chains[1].name, "alpha-2_b");
    EXPECT_EQ(configuration.chains[1].port, "socket://lab-host:4001");
    EXPECT_TRUE(configuration.chains[1].relays.empty());

    EXPECT_EQ(configuration.FindChain("alpha-2_b"), &configuration.chains[1]);
    // Chain and relay lookups compare names exactly, so the differently-cased "Zeta" and "lamp"
    // return null.
    EXPECT_EQ(configuration.FindChain("Zeta"), nullptr);
    EXPECT_EQ(zeta.FindRelay("Lamp"), &zeta.relays[1]);
    EXPECT_EQ(zeta.FindRelay("lamp"), nullptr);
    EXPECT_EQ(zeta.NameOf({2, 8}), &zeta.relays[0]);
    // NameOf is the reverse lookup from a reference to its relay; {8, 2} (card 8, relay 8 swapped)
    // is named by no relay.
    EXPECT_EQ(zeta.NameOf({8, 2}), nullptr);

    const Mqtt& mqtt = configuration.mqtt;
    EXPECT_EQ(mqtt.broker, "mqtt://localhost:1883");
    EXPECT_EQ(mqtt.username, "lab");
    EXPECT_EQ(mqtt.password_file, "/etc/morvane/mqtt.pass");
    EXPECT_EQ(mqtt.ca_file, "/etc/ssl/ca.pem");
    EXPECT_EQ(mqtt.prefix, "lab");
    EXPECT_EQ(mqtt.discovery_prefix, "homeassistant");
    EXPECT_EQ(mqtt.name, "rack-host");
    EXPECT_EQ(mqtt.discovery, false);
    EXPECT_EQ(mqtt.poll, 10.0);
}

TEST(ConfigParse, ShapesTomlAllowsAreTheSame) {
    // Dotted keys and inline tables are the same tables to TOML; an empty
    // file is an empty configuration, and the [mqtt] keys left out stay unset.
    for (const char* text : {
             R"(chains.r.port = "/dev/ttyUSB0"
chains.r.relays."DUT power" = "255.8")",
             R"(chains = { r = { port = "/dev/ttyUSB0", relays = { "DUT power" = "255.8" } } })",
         }) {
        // SCOPED_TRACE puts the text being checked into any failure message, so a failure names
        // which of the two shapes broke.
        SCOPED_TRACE(text);
        const auto configuration = Parsed(text);
        ASSERT_EQ(configuration.chains.size(), 1u);
        ASSERT_EQ(configuration.chains[0].relays.size(), 1u);
        // Card 255 is the top of the allowed card range, so it parses.
        EXPECT_EQ(configuration.chains[0].relays[0].ref, (RelayRef{255, 8}));
    }
    const auto empty = Parsed("# nothing yet\n");
    EXPECT_TRUE(empty.chains.empty());
    // Each key left out evaluates as false here, so broker, discovery and poll are held as values
    // that can be absent, not as defaults.
    EXPECT_FALSE(empty.mqtt.broker || empty.mqtt.discovery || empty.mqtt.poll);
    // poll accepts a fractional number of seconds.
    EXPECT_EQ(Parsed("[mqtt]\npoll = 2.5\n").mqtt.poll, 2.5);
}

TEST(ConfigParse, EveryFaultNamesItsLineAndWhatIsWrong) {
    struct Case {
        const char* text;
        // This is the line the error must point to, counted from 1.
        int line;
        const char* what;  // a part of the message that says what is wrong
    };
    const Case cases[] = {
        // TOML itself, with the parser's line
        {"[chains.r]\nport = \"/dev/ttyS0\"\nport = \"/dev/ttyS1\"\n", 3, "port"},
        {"[chains.r]\nport = /dev/ttyS0\n", 2, "value"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"1.1\"\nA = \"1.2\"\n", 5, "A"},
        // chains and their ports
        {"[chains.\"rack 3\"]\nport = \"x\"\n", 1, "chain name \"rack 3\""},
        {"[chains.\"r\xC3\xA4\"]\nport = \"x\"\n", 1, "chain name"},
        // Non-ASCII where TOML allows none: the parser's own error, for any
        // letter (the letters of U+00A1 to U+0499 once led toml++ astray).
        {"[chains.r\xC3\xA4"
         "ck]\nport = \"x\"\n",
         1, "expected ']'"},
        {"[chains.r]\nport = \"x\" \xD2\x8D\n", 2, "expected a comment or whitespace"},
        {"[chains.r]\nport\xE3\x80\x80= \"x\"\n", 2, "expected space or tab"},
        {"\n[chains.r]\n[chains.r.relays]\nA = \"1.1\"\n", 2, "[chains.r] has no port"},
        {"[chains.r]\nport = 1\n", 2, "port must be a string, not an integer"},
        {"[chains.r]\nport = \"\"\n", 2, "port is empty"},
        {"[chains.r]\nport = \"/dev/ttyS0\\u0000x\"\n", 2, "[chains.r] port holds a NUL character"},
        {"[mqtt]\nca_file = \"/etc/ca\\u0000.pem\"\n", 2, "[mqtt] ca_file holds a NUL character"},
        {"chains = 1\n", 1, "chains must be a table"},
        {"[[chains]]\nport = \"x\"\n", 1, "chains must be a table, not an array"},
        {"[chains]\nr = \"/dev/ttyS0\"\n", 2, "[chains.r] must be a table, not a string"},
        {"[chains.r]\nport = \"x\"\nrelays = [\"1.1\"]\n", 3, "relays] must be a table, not an array"},
        // relays
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = 2.8\n", 4, "relay \"A\" must be a string, not a floating"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"2\"\n", 4, "\"2\" is not CARD.RELAY"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"2.\"\n", 4, "\"2.\" is not CARD.RELAY"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \".8\"\n", 4, "\".8\" is not CARD.RELAY"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"2.8.1\"\n", 4, "\"2.8.1\" is not CARD.RELAY"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"+2.8\"\n", 4, "\"+2.8\" is not CARD.RELAY"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"2 .8\"\n", 4, "\"2 .8\" is not CARD.RELAY"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"0x2.8\"\n", 4, "\"0x2.8\" is not CARD.RELAY"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"4294967298.1\"\n", 4, "is not CARD.RELAY"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"0.1\"\n", 4, "card 0 is not in 1..255"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"256.1\"\n", 4, "card 256 is not in 1..255"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"1.0\"\n", 4, "relay 0 is not in 1..8"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nA = \"1.9\"\n", 4, "relay 9 is not in 1..8"},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\nB = \"2.8\"\nA = \"02.8\"\n", 5,
         "relay 2.8 is named twice in [chains.r.relays]: \"B\" and \"A\""},
        {"[chains.r]\nport = \"x\"\n[chains.r.relays]\n\"\" = \"1.1\"\n", 4, "empty name"},
        // typos and keys nobody reads
        {"[chain.r]\nport = \"x\"\n", 1, "unknown key \"chain\" in the file"},
        {"[chains.r]\nport = \"x\"\nrelay = {}\n", 3, "unknown key \"relay\" in [chains.r]"},
        {"[mqtt]\nbrokr = \"mqtt://h\"\n", 2, "unknown key \"brokr\" in [mqtt]"},
        {"[mqtt]\npassword = \"secret\"\n", 2, "password_file"},
        // the [mqtt] table's types
        {"[mqtt]\nbroker = 1883\n", 2, "[mqtt] broker must be a string, not an integer"},
        {"[mqtt]\ndiscovery = \"yes\"\n", 2, "[mqtt] discovery must be true or false, not a string"},
        {"[mqtt]\npoll = \"10\"\n", 2, "[mqtt] poll must be a number of seconds, not a string"},
        {"mqtt = \"mqtt://h\"\n", 1, "[mqtt] must be a table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A different file name here confirms that the error carries the name it was given.
        const auto result = ParseConfiguration(c.text, "/etc/morvane/morvane.toml");
        ASSERT_TRUE(std::holds_alternative<Error>(result));
        const auto& error = std::get<Error>(result);
        EXPECT_EQ(error.file, "/etc/morvane/morvane.toml");
        EXPECT_EQ(error.line, c.line);
        // Only a substring is required, and the full text is streamed on failure so the actual
        // wording shows.
        EXPECT_NE(error.what.find(c.what), std::string::npos) << error.what;
        // The message has the form "file:line: what".
        EXPECT_EQ(error.Message(), "/etc/morvane/morvane.toml:" + std::to_string(c.line) + ": " + error.what);
    }
}

TEST(ConfigParse, ThePasswordNeverShowsInTheMessage) {
    const auto result = ParseConfiguration("[mqtt]\npassword = \"hunter2-secret\"\n", "m.toml");
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    // The rejected password key must not echo its value; only the distinctive "hunter2" part is
    // searched for.
    EXPECT_EQ(std::get<Error>(result).Message().find("hunter2"), std::string::npos);
}

TEST(ConfigNames, ChainNames) {
    // The good names use only ASCII letters, digits, '-' and '_'. The bad ones contain a space, a
    // dot, a slash, non-ASCII bytes, a colon, a newline, or nothing at all.
    for (const char* good : {"rack3", "A", "a-b_c", "0", "---"}) EXPECT_TRUE(IsValidChainName(good)) << good;
    for (const char* bad : {"", "rack 3", "rack.3", "/dev/ttyS0", "r\xC3\xA4", "COM1:", "rack\n"})
        EXPECT_FALSE(IsValidChainName(bad)) << bad;
}

TEST(ConfigError, MessageWithoutALine) {
    EXPECT_EQ((Error{"a.toml", 0, "cannot read"}.Message()), "a.toml: cannot read");
    EXPECT_EQ((Error{"a.toml", 7, "bad"}.Message()), "a.toml:7: bad");
}

// The search reads the environment; each test sets the variables it needs
// in a scratch folder and puts them back afterwards.
class ConfigSearch : public ::testing::Test {
protected:
    // These are the variables saved, cleared and restored around each test. APPDATA takes part
    // only on Windows.
    static constexpr const char* kVariables[] = {"MORVANE_CONFIG", "XDG_CONFIG_HOME", "HOME", "APPDATA"};

    void SetUp() override {
        // The random suffix keeps runs from sharing a folder. create_directories returns false for
        // a folder that already exists, so a name clash fails the setup.
        dir = fs::temp_directory_path() / ("morvane-config-" + std::to_string(std::random_device{}()));
        ASSERT_TRUE(fs::create_directories(dir));
        for (const char* name : kVariables) {
            // Each value is saved before it is unset, so TearDown can put it back.
            if (const char* value = std::getenv(name)) saved[name] = value;
            UnsetEnv(name);
        }
#ifndef _WIN32
        // Where the system file exists on this machine, the search ends there when nothing else is
        // found, so the tests expect it instead of an empty file name.
        if (fs::exists(systemFile)) systemFallback = systemFile;
#endif
    }
    void TearDown() override {
        for (const char* name : kVariables) {
            // Unsetting first removes variables that a test set but that were absent before the
            // test.
            UnsetEnv(name);
            if (saved.count(name)) SetEnv(name, saved[name]);
        }
        fs::remove_all(dir);
    }
    std::string Write(const fs::path& relative, const std::string& text) {
        const fs::path path = dir / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is returned.
        std::ofstream(path) << text;
        return path.string();
    }
    // The user's own place, as the search names it: under HOME, or APPDATA
    // on Windows, in the scratch folder.
    std::string UseUserDir() {
#ifdef _WIN32
        SetEnv("APPDATA", (dir / "appdata").string());
        return (dir / "appdata").string() + "\\Morvane\\morvane.toml";
#else
        SetEnv("HOME", (dir / "home").string());
        return (dir / "home").string() + "/.config/morvane/morvane.toml";
#endif
    }
    // This renders a result as "error <message>" or as chain names, each followed by a space, so
    // one string comparison checks either outcome.
    static std::string ChainsOf(const std::variant<Configuration, Error>& result) {
        if (const auto* error = std::get_if<Error>(&result)) return "error " + error->Message();
        std::string names;
        for (const auto& chain : std::get<Configuration>(result).chains) names += chain.name + " ";
        return names;
    }

    fs::path dir;
    std::map<std::string, std::string> saved;
    const std::string systemFile = "/etc/morvane/morvane.toml";
    std::string systemFallback;  // what the search ends in on this machine when nothing else is found
};

// Precedence: the explicit argument wins, then MORVANE_CONFIG, then XDG_CONFIG_HOME (outside
// Windows), then the user folder.
TEST_F(ConfigSearch, OrderOfThePlacesSearched) {
    const std::string explicitFile = Write("explicit.toml", "[chains.fromExplicit]\nport = \"a\"\n");
    const std::string envFile = Write("env.toml", "[chains.fromEnv]\nport = \"a\"\n");
    const std::string userFile = UseUserDir();
    fs::create_directories(fs::path(userFile).parent_path());
    std::ofstream(userFile) << "[chains.fromUser]\nport = \"a\"\n";
    SetEnv("MORVANE_CONFIG", envFile);

    EXPECT_EQ(ChainsOf(LoadConfiguration(explicitFile)), "fromExplicit ");
    // With no explicit file, the variable decides.
    EXPECT_EQ(ChainsOf(LoadConfiguration(std::nullopt)), "fromEnv ");
    // DefaultConfigFile names the same file the search would load.
    EXPECT_EQ(DefaultConfigFile(), envFile);
    // An empty variable is no variable.
    SetEnv("MORVANE_CONFIG", "");
    EXPECT_EQ(ChainsOf(LoadConfiguration(std::nullopt)), "fromUser ");
    EXPECT_EQ(DefaultConfigFile(), userFile);
    // The loaded configuration records the path it came from.
    EXPECT_EQ(std::get<Configuration>(LoadConfiguration(std::nullopt)).file, userFile);
#ifndef _WIN32
    // XDG_CONFIG_HOME comes before ~/.config; a relative one does not count.
    const std::string xdgFile = Write("xdg/morvane/morvane.toml", "[chains.fromXdg]\nport = \"a\"\n");
    SetEnv("XDG_CONFIG_HOME", (dir / "xdg").string());
    EXPECT_EQ(ChainsOf(LoadConfiguration(std::nullopt)), "fromXdg ");
    EXPECT_EQ(DefaultConfigFile(), xdgFile);
    // A relative XDG_CONFIG_HOME is ignored, so the search falls back to the HOME file.
    SetEnv("XDG_CONFIG_HOME", "xdg");
    EXPECT_EQ(ChainsOf(LoadConfiguration(std::nullopt)), "fromUser ");
#endif
}

TEST_F(ConfigSearch, NothingFoundIsAnEmptyConfiguration) {
    const std::string userFile = UseUserDir();
    const auto result = LoadConfiguration(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Configuration>(result)) << ChainsOf(result);
    // With no files at all, file is systemFallback, which is empty when the machine has no system
    // file.
    EXPECT_EQ(std::get<Configuration>(result).file, systemFallback);
    // Empty chains can only be asserted when no system file could have supplied some.
    if (systemFallback.empty()) {
        EXPECT_TRUE(std::get<Configuration>(result).chains.empty());
        // Where a user would put the file.
        EXPECT_EQ(DefaultConfigFile(), userFile);
    }
}

TEST_F(ConfigSearch, ANamedFileMustBeThereAndReadable) {
    const std::string userFile = UseUserDir();
    fs::create_directories(fs::path(userFile).parent_path());
    std::ofstream(userFile) << "[chains.fromUser]\nport = \"a\"\n";
    const std::string missing = (dir / "missing.toml").string();
    const std::string folder = fs::path(userFile).parent_path().string();
    const std::string broken = Write("broken.toml", "[chains.r]\nport = \"a\"\n\n[chains.r.relays]\nA = \"9.9\"\n");
#ifdef _WIN32
    // The operating system supplies the error text for opening a folder, and it differs between
    // platforms.
    const std::string notAFile = "Permission denied";
#else
    const std::string notAFile = "Is a directory";
#endif

    struct Case {
        std::optional<std::string> explicitFile;
        std::string env;
        std::string expected;
    };
    const Case cases[] = {
        {missing, "", "error " + missing + ": cannot read the configuration: No such file or directory"},
        {std::nullopt, missing, "error " + missing + ": cannot read the configuration: No such file or directory"},
        {folder, "", "error " + folder + ": cannot read the configuration: " + notAFile},
        {broken, "", "error " + broken + ":5: relay \"A\": relay 9 is not in 1..8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // An empty variable counts as unset, so the cases that name a file explicitly run without
        // it.
        SetEnv("MORVANE_CONFIG", c.env);
        EXPECT_EQ(ChainsOf(LoadConfiguration(c.explicitFile)), c.expected);
    }
    // The file searched for but found broken is an error too, not skipped.
    UnsetEnv("MORVANE_CONFIG");
    std::ofstream(userFile) << "[chains.r\n";
    // rfind with position 0 checks for a prefix, so the exact parser wording after the line number
    // is not fixed.
    EXPECT_EQ(ChainsOf(LoadConfiguration(std::nullopt)).rfind("error " + userFile + ":1: ", 0), 0u);
}
