// morvaned's command line and its request topics and payloads, judged
// without a broker: what is taken, and what is refused with which reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"
#include "Topics.h"

namespace {

using morvaned::Options;
using morvaned::ParseArguments;
using morvaned::UsageError;

// Puts a program name first, as argv[0], so that cases list only the options; the pointers are to
// string literals, which outlive the call.
std::variant<Options, UsageError> Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "morvaned");
    return ParseArguments(static_cast<int>(args.size()), args.data());
}

// One command line that must be refused, with text that the refusal message must contain.
struct RefusedCase {
    std::vector<const char*> args;
    const char* reason;  // a part of the message
};

// Each case must give a UsageError whose message contains the reason. The cases cover chain names
// with a space, slash, plus or nothing before the equals sign; broker URLs with a wrong scheme, no
// host, or a port outside 1 to 65535 or not all digits; out-of-range numbers; and options given
// twice or with one they exclude.
TEST(MorvanedArguments, RefusesWhatIsNotAnOptionOrHasABadValue) {
    const std::vector<RefusedCase> cases = {
        {{"--chain", "lab 1=/dev/ttyUSB0"}, "letters, digits"},
        {{"--chain", "lab/1=/dev/ttyUSB0"}, "letters, digits"},
        {{"--chain", "lab+=/dev/ttyUSB0"}, "letters, digits"},
        {{"--chain", "=/dev/ttyUSB0"}, "letters, digits"},
        {{"--chain", "lab1"}, "not NAME=PORT"},
        {{"--chain", "lab1="}, "no port"},
        {{"--chain", "a=/dev/x", "--chain", "a=/dev/y"}, "given twice"},
        {{"--chain"}, "needs NAME=PORT"},
        {{"--broker", "tcp://host"}, "not mqtt://"},
        {{"--broker", "mqtt://"}, "no host"},
        {{"--broker", "mqtt://host:0"}, "1 to 65535"},
        {{"--broker", "mqtt://host:65536"}, "1 to 65535"},
        {{"--broker", "mqtt://host:1883x"}, "1 to 65535"},
        {{"--broker", "mqtt://host:"}, "empty port"},
        {{"--broker", "mqtt://[::1"}, "closing ']'"},
        {{"--broker", "mqtt://user@host"}, "not a host name"},
        {{"--broker", "mqtt://a", "--broker", "mqtt://b"}, "given twice"},
        {{"--prefix", "a/+/b"}, "not a topic prefix"},
        {{"--prefix", "a/#"}, "not a topic prefix"},
        {{"--prefix", "a//b"}, "not a topic prefix"},
        {{"--prefix", "/a"}, "not a topic prefix"},
        {{"--prefix", ""}, "not empty"},
        {{"--discovery-prefix", "ha", "--no-discovery"}, "exclude each other"},
        {{"--no-discovery", "--discovery-prefix", "ha"}, "exclude each other"},
        {{"--poll", "0"}, "0.1 to 86400"},
        {{"--poll", "-1"}, "0.1 to 86400"},
        {{"--poll", "1e3"}, "0.1 to 86400"},
        {{"--poll", "nan"}, "0.1 to 86400"},
        {{"--poll", "inf"}, "0.1 to 86400"},
        {{"--queue-limit", "0"}, "1 to 1000000"},
        {{"--queue-limit", "12x"}, "1 to 1000000"},
        {{"--name", "my host"}, "letters, digits"},
        {{"--password", "secret"}, "--password-file"},
        {{"--password=secret"}, "--password-file"},
        {{"--no-discovery=1"}, "takes no value"},
        {{"--frobnicate"}, "unknown argument"},
        {{"lab1"}, "unknown argument"},
    };
    for (const auto& c : cases) {
        const auto result = Parse(c.args);
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        // ASSERT stops at an accepted command line, since std::get on the error alternative would
        // otherwise throw.
        ASSERT_TRUE(std::holds_alternative<UsageError>(result)) << shown;
        EXPECT_NE(std::get<UsageError>(result).message.find(c.reason), std::string::npos)
            << shown << "-> " << std::get<UsageError>(result).message;
        // The password of a refused --password is never repeated back.
        EXPECT_EQ(std::get<UsageError>(result).message.find("secret"), std::string::npos) << shown;
    }
}

// Every option in one command line, some as two arguments and some as NAME=VALUE. Chains keep
// their order, a bracketed IPv6 host comes back without brackets, mqtts turns on TLS and keeps the
// given port, and discovery stays on when only a discovery prefix is given.
TEST(MorvanedArguments, TakesEveryOptionInBothForms) {
    const auto result = Parse({"--config",
                               "/etc/m.toml",
                               "--broker=mqtts://[fe80::1]:8884",
                               "--chain",
                               "lab1=/dev/ttyUSB0",
                               "--chain=rack-3_b=rfc2217://host:7001",
                               "--prefix",
                               "lab/relays",
                               "--discovery-prefix",
                               "ha",
                               "--poll",
                               "2.5",
                               "--queue-limit",
                               "16",
                               "--name",
                               "pi-4",
                               "--username",
                               "u",
                               "--password-file",
                               "/run/pw",
                               "--ca-file",
                               "/etc/ca.pem"});
    // The streamed message is evaluated only when the assertion fails, that is, only when the
    // result holds a UsageError.
    ASSERT_TRUE(std::holds_alternative<Options>(result)) << std::get<UsageError>(result).message;
    const auto& o = std::get<Options>(result);
    EXPECT_EQ(o.configFile, "/etc/m.toml");
    ASSERT_TRUE(o.broker);
    EXPECT_EQ(o.broker->host, "fe80::1");
    EXPECT_EQ(o.broker->port, 8884);
    EXPECT_TRUE(o.broker->tls);
    ASSERT_EQ(o.chains.size(), 2u);
    EXPECT_EQ(o.chains[0].name, "lab1");
    EXPECT_EQ(o.chains[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(o.chains[1].name, "rack-3_b");
    EXPECT_EQ(o.chains[1].port, "rfc2217://host:7001");
    EXPECT_EQ(o.prefix, "lab/relays");
    EXPECT_EQ(o.discoveryPrefix, "ha");
    EXPECT_EQ(o.discovery, true);
    // 2.5 is exactly representable as a double, so EXPECT_EQ compares exactly here.
    EXPECT_EQ(o.pollSeconds, 2.5);
    EXPECT_EQ(o.queueLimit, 16);
    EXPECT_EQ(o.serviceName, "pi-4");
    EXPECT_EQ(o.username, "u");
    EXPECT_EQ(o.passwordFile, "/run/pw");
    EXPECT_EQ(o.caFile, "/etc/ca.pem");
}

// Without a port the scheme decides it: mqtt gives 1883, and mqtts gives 8883 with TLS. An
// explicit port and a trailing slash are accepted, and the brackets around an IPv6 host are
// removed.
TEST(MorvanedArguments, BrokerPortsDefaultByScheme) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        bool tls;
    };
    for (const Case& c :
         {Case{"mqtt://localhost", "localhost", 1883, false}, Case{"mqtts://broker.lab", "broker.lab", 8883, true},
          Case{"mqtt://10.0.0.2:1884/", "10.0.0.2", 1884, false}, Case{"mqtt://[::1]", "::1", 1883, false}}) {
        std::string why;
        const auto b = morvaned::ParseBrokerUrl(c.url, &why);
        ASSERT_TRUE(b) << c.url << ": " << why;
        EXPECT_EQ(b->host, c.host) << c.url;
        EXPECT_EQ(b->port, c.port) << c.url;
        EXPECT_EQ(b->tls, c.tls) << c.url;
    }
}

struct RequestCase {
    const char* topic;
    const char* payload;
    // Expected: the request's kind and values, or a part of the refusal.
    const char* refusal;
    int card, relay;
    morvaned::RelayAction action;
    // -1 selects the single-relay form; 0 to 255 is the byte that a state/set request must carry.
    int byte;
};

// Relay payloads are ON, OFF or TOGGLE in any letter case but without spaces; relays run 1 to 8,
// and cards 1 to 255 without leading zeros. State payloads take decimal, 0x and 0b forms, so 129,
// 0x81 and 0b10000001 give the same byte.
TEST(MorvanedTopics, RequestsFromTopicAndPayload) {
    using morvaned::RelayAction;
    const std::vector<RequestCase> cases = {
        {"morvane/lab1/2/8/set", "ON", nullptr, 2, 8, RelayAction::On, -1},
        {"morvane/lab1/2/8/set", "off", nullptr, 2, 8, RelayAction::Off, -1},
        {"morvane/lab1/255/1/set", "Toggle", nullptr, 255, 1, RelayAction::Toggle, -1},
        {"morvane/lab1/2/8/set", "ON ", "not ON, OFF or TOGGLE", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/2/8/set", "1", "not ON, OFF or TOGGLE", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/2/8/set", "", "not ON, OFF or TOGGLE", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/2/9/set", "ON", "not a relay from 1 to 8", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/2/0/set", "ON", "not a relay from 1 to 8", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/0/1/set", "ON", "not a card address", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/256/1/set", "ON", "not a card address", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/02/1/set", "ON", "not a card address", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/x/1/set", "ON", "not a card address", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/3/state/set", "129", nullptr, 3, 0, RelayAction::On, 129},
        {"morvane/lab1/3/state/set", "0x81", nullptr, 3, 0, RelayAction::On, 0x81},
        {"morvane/lab1/3/state/set", "0b10000001", nullptr, 3, 0, RelayAction::On, 0x81},
        {"morvane/lab1/3/state/set", "0", nullptr, 3, 0, RelayAction::On, 0},
        // A leading zero is no octal: refused, as relayctl refuses it.
        {"morvane/lab1/3/state/set", "010", "leading zero", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/3/state/set", "256", "above 255", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/3/state/set", "-1", "", 0, 0, RelayAction::On, -1},
        {"morvane/lab1/3/state/set", "ON", "", 0, 0, RelayAction::On, -1},
    };
    for (const auto& c : cases) {
        // ParseRequest takes MatchTopic's result for the prefix morvane together with the payload;
        // card and relay numbers come from the topic.
        const auto match = morvaned::MatchTopic("morvane", c.topic);
        const auto parsed = morvaned::ParseRequest(match, c.payload);
        const std::string shown = std::string(c.topic) + " '" + c.payload + "'";
        if (c.refusal != nullptr) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << shown;
            // An empty refusal text is found in any message, so those cases only require that the
            // payload be refused.
            EXPECT_NE(std::get<std::string>(parsed).find(c.refusal), std::string::npos)
                << shown << " -> " << std::get<std::string>(parsed);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<morvaned::Request>(parsed))
            << shown << " -> " << std::get<std::string>(parsed);
        const auto& request = std::get<morvaned::Request>(parsed);
        if (c.byte >= 0) {
            ASSERT_TRUE(std::holds_alternative<morvaned::CardSet>(request)) << shown;
            EXPECT_EQ(std::get<morvaned::CardSet>(request).card, c.card) << shown;
            EXPECT_EQ(std::get<morvaned::CardSet>(request).relays, c.byte) << shown;
        } else {
            ASSERT_TRUE(std::holds_alternative<morvaned::RelaySet>(request)) << shown;
            const auto& set = std::get<morvaned::RelaySet>(request);
            EXPECT_EQ(set.card, c.card) << shown;
            EXPECT_EQ(set.relay, c.relay) << shown;
            EXPECT_EQ(set.action, c.action) << shown;
        }
    }
}

// Under the prefix, only NAME/cmd, NAME/CARD/state/set and NAME/CARD/RELAY/set are requests. State
// and result topics, a prefix that only starts with the same letters, another prefix, and an extra
// level after set are all Other.
TEST(MorvanedTopics, OnlyRequestTopicsUnderThePrefixMatch) {
    struct Case {
        const char* topic;
        morvaned::TopicKind kind;
        const char* chain;
    };
    using morvaned::TopicKind;
    for (const Case& c :
         {Case{"morvane/lab1/cmd", TopicKind::Command, "lab1"},
          Case{"morvane/lab1/2/state/set", TopicKind::CardSet, "lab1"},
          Case{"morvane/lab1/2/8/set", TopicKind::RelaySet, "lab1"},
          Case{"morvane/lab1/2/8/state", TopicKind::Other, ""}, Case{"morvane/lab1/result", TopicKind::Other, ""},
          Case{"morvanex/lab1/cmd", TopicKind::Other, ""}, Case{"other/lab1/cmd", TopicKind::Other, ""},
          Case{"morvane/lab1/2/8/set/x", TopicKind::Other, ""}}) {
        const auto match = morvaned::MatchTopic("morvane", c.topic);
        EXPECT_EQ(match.kind, c.kind) << c.topic;
        // The chain is checked only for requests; what an Other match leaves in chain is not part
        // of the expected result.
        if (c.kind != TopicKind::Other) {
            EXPECT_EQ(match.chain, c.chain) << c.topic;
        }
    }
    // A prefix of two levels works as well, with the chain name as the level right after it.
    EXPECT_EQ(morvaned::MatchTopic("lab/relays", "lab/relays/rack3/cmd").kind, TopicKind::Command);
}

}  // namespace
