// morvaned against a real mosquitto and simulated chains: requests and their
// answers, a line that goes and comes back, a broker restarted, discovery,
// a burst from many clients, a full queue, and the end on SIGTERM.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "ServiceFixture.h"

using namespace std::chrono_literals;
using servicetest::Bench;
using servicetest::ChainSpec;
using servicetest::Client;
using servicetest::Clock;
using servicetest::Message;
using servicetest::ReceivedFrames;
using Json = nlohmann::json;

namespace {

// The bound on each wait for a message or a process. The timing checks use tighter figures of
// their own.
constexpr auto kWait = 10s;

class ServiceTest : public ::testing::Test {
protected:
    // Starts the broker, the chains and the service, and a watcher that
    // sees everything under morvane/ and homeassistant/; returns when every
    // chain is online.
    void Serve(const std::vector<ChainSpec>& chains, std::vector<std::string> args = {},
               const std::vector<std::string>& simArgs = {}) {
        std::string error;
        ASSERT_TRUE(bench.StartBroker(&error)) << error;
        for (const auto& c : chains) {
            ASSERT_TRUE(bench.StartChain(c, &error, simArgs)) << error;
            args.push_back("--chain");
            args.push_back(c.name + "=" + bench.LinkOf(c.name));
        }
        ASSERT_TRUE(watcher.Connect(bench.GetBroker().Port(), &error)) << error;
        watcher.Subscribe("morvane/#");
        watcher.Subscribe("homeassistant/#");
        ASSERT_TRUE(bench.StartService(args, &error)) << error;
        for (const auto& c : chains) {
            ASSERT_TRUE(watcher.WaitFor(0, "morvane/" + c.name + "/status", "online", kWait))
                << c.name << " not online; the service said:\n"
                << servicetest::ReadFile(bench.ServiceLog());
        }
    }

    // The service's log as written so far, printed beside a failed check.
    std::string Log() { return servicetest::ReadFile(bench.ServiceLog()); }

    Bench bench;
    Client watcher{"watcher"};
};

// A payload that is not JSON gives a null value instead of throwing, so the is_object checks that
// follow fail and print the payload.
Json ParsedOrNull(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception&) {
        return Json();
    }
}

// One request published on a topic, and what must come back for it.
struct RequestCase {
    const char* what;
    const char* topic;
    const char* payload;
    // A state published in answer, or (answerTopic error) a part of the
    // error's errorDetails text; an error sends nothing on the line.
    const char* answerTopic;
    const char* answer;
    // The payload as the error's JSON gives it back, when not as sent.
    const char* payloadShown = nullptr;
};

// Cases run in order on the same chain, so each sees the state the one before it left: the toggle
// follows "oFf" and so gives ON. Card bytes come back as decimal: 0x81 as 129, 0b110 as 6.
// Accepted requests must reach the line, counted as frames in the simulator's log; refused ones
// must not.
TEST_F(ServiceTest, SetsAreAnsweredWithStatesOrErrors) {
    Serve({{"lab1", 3}}, {"--poll", "600"});
    const std::vector<RequestCase> cases = {
        {"relay on", "morvane/lab1/2/8/set", "ON", "morvane/lab1/2/8/state", "ON"},
        {"relay off, any case", "morvane/lab1/2/8/set", "oFf", "morvane/lab1/2/8/state", "OFF"},
        {"toggle", "morvane/lab1/2/8/set", "TOGGLE", "morvane/lab1/2/8/state", "ON"},
        {"card byte in hexadecimal", "morvane/lab1/3/state/set", "0x81", "morvane/lab1/3/state", "129"},
        {"card byte in binary", "morvane/lab1/3/state/set", "0b110", "morvane/lab1/3/state", "6"},
        {"card byte in decimal", "morvane/lab1/1/state/set", "200", "morvane/lab1/1/state", "200"},
        {"a leading zero is no octal", "morvane/lab1/3/state/set", "010", "morvane/lab1/error", "leading zero"},
        {"card not there", "morvane/lab1/9/1/set", "ON", "morvane/lab1/error", "card 9 is not on chain lab1"},
        {"card byte for a card not there", "morvane/lab1/4/state/set", "1", "morvane/lab1/error",
         "card 4 is not on chain lab1"},
        {"bad payload", "morvane/lab1/2/8/set", "maybe", "morvane/lab1/error", "not ON, OFF or TOGGLE"},
        {"relay 9", "morvane/lab1/2/9/set", "ON", "morvane/lab1/error", "not a relay from 1 to 8"},
        {"card 0", "morvane/lab1/0/1/set", "ON", "morvane/lab1/error", "not a card address"},
        // JSON is UTF-8: a stray byte comes back as the replacement character.
        {"payload not UTF-8", "morvane/lab1/2/8/set", "O\xFFN", "morvane/lab1/error", "not ON, OFF or TOGGLE",
         "O\xEF\xBF\xBDN"},
    };
    Client client("client");
    std::string error;
    ASSERT_TRUE(client.Connect(bench.GetBroker().Port(), &error)) << error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only messages after this index count as this case's answer.
        const std::size_t from = watcher.Count();
        const std::size_t framesBefore = ReceivedFrames(bench.SimLog("lab1"));
        client.Publish(c.topic, c.payload);
        // A case is an error case when its answer topic ends in "/error".
        const bool isError = std::string(c.answerTopic).ends_with("/error");
        if (!isError) {
            EXPECT_TRUE(watcher.WaitFor(from, c.answerTopic, c.answer, kWait));
            EXPECT_GT(ReceivedFrames(bench.SimLog("lab1")), framesBefore);
            continue;
        }
        // Matched on topic alone, since the error's JSON is checked field by field below.
        const auto answer = watcher.WaitFor(
            from, [&](const Message& m) { return m.topic == c.answerTopic; }, kWait);
        ASSERT_TRUE(answer);
        const Json json = ParsedOrNull(answer->payload);
        ASSERT_TRUE(json.is_object()) << answer->payload;
        EXPECT_EQ(json["topic"], c.topic);
        // Most cases expect the payload back as sent. The non-UTF-8 case expects the replacement
        // character in place of the stray byte.
        EXPECT_EQ(json["payload"], c.payloadShown ? c.payloadShown : c.payload);
        EXPECT_EQ(json["ok"], false);
        // Exactly one detail, located at morvaned, holding the expected text.
        ASSERT_EQ(json["errorDetails"].size(), 1u) << answer->payload;
        EXPECT_EQ(json["errorDetails"][0]["location"], "morvaned");
        EXPECT_NE(json["errorDetails"][0]["text"].get<std::string>().find(c.answer), std::string::npos)
            << answer->payload;
        EXPECT_EQ(ReceivedFrames(bench.SimLog("lab1")), framesBefore) << "a refused request reached the line";
    }
}

// One line sent to the command topic, and what the JSON answer must hold. A null command or
// errorPart, or a value of -1, means that part is not checked.
struct CommandCase {
    const char* line;
    const char* status;  // relayctl's exit status
    const char* command;
    int value;  // -1: null
    const char* errorPart;
};

// The values follow from one another on card 2: set 0x0F gives 15, on relay 8 adds bit 7 for 0x8F,
// and toggling 0b11 flips the low two bits, 0x8F ^ 0x03 = 0x8C. setup answers 3 on this three-card
// chain. A missing card answers status 1; a malformed or unknown line answers status 2.
TEST_F(ServiceTest, CommandLinesAnswerRelayctlJsonToTheResponseTopic) {
    Serve({{"lab1", 3}}, {"--poll", "600"});
    Client client("client");
    std::string error;
    ASSERT_TRUE(client.Connect(bench.GetBroker().Port(), &error)) << error;
    client.Subscribe("replies/#");
    const std::vector<CommandCase> cases = {
        // The very frame the service sent last, reading the last card after
        // SETUP, and then the same line twice: each is run and answered.
        {"status 3", "0", "status", 0, nullptr},
        {"set 2 0x0F", "0", "set", 15, nullptr},
        {"status 2", "0", "status", 15, nullptr},
        {"status 2", "0", "status", 15, nullptr},
        {"on 2 8", "0", "on", 0x8F, nullptr},
        {"toggle 2 0b11", "0", "toggle", 0x8C, nullptr},
        {"setup", "0", "setup", 3, nullptr},
        {"status 9", "1", "status", -1, "card 9 is not on the chain"},
        {"on 2 010", "2", nullptr, -1, "leading zero"},
        {"frobnicate 2", "2", nullptr, -1, "unknown command"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The correlation data holds a NUL byte, kept by the explicit length of 4, so it must come
        // back byte for byte and not cut at the NUL.
        const std::string correlation = std::string("id\0-", 4) + std::to_string(++n);
        const std::size_t from = client.Count();
        // Sent not retained, with a response topic and correlation data, so the answer is routed
        // back to this client.
        client.Publish("morvane/lab1/cmd", c.line, false, "replies/me", correlation);
        const auto answer = client.WaitFor(
            from, [](const Message& m) { return m.topic == "replies/me"; }, kWait);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->correlation, correlation);
        EXPECT_EQ(answer->status, c.status);
        const Json json = ParsedOrNull(answer->payload);
        ASSERT_TRUE(json.is_object()) << answer->payload;
        // ok is true just when the status is "0".
        EXPECT_EQ(json["ok"], std::string(c.status) == "0");
        if (c.command) {
            EXPECT_EQ(json["command"], c.command);
        }
        if (c.value >= 0) {
            EXPECT_EQ(json["value"], c.value) << answer->payload;
        }
        EXPECT_EQ(json["port"], bench.LinkOf("lab1"));
        if (c.errorPart) {
            EXPECT_NE(answer->payload.find(c.errorPart), std::string::npos) << answer->payload;
        }
    }
    // What a line changed shows on the state topics.
    EXPECT_TRUE(watcher.WaitFor(0, "morvane/lab1/2/state", std::to_string(0x8C), kWait));
    // Without a response topic the answer goes to the chain's result topic;
    // a broadcast is read back from every card.
    const std::size_t from = watcher.Count();
    // all-on is published with no response topic.
    client.Publish("morvane/lab1/cmd", "all-on");
    const auto result = watcher.WaitFor(
        from, [](const Message& m) { return m.topic == "morvane/lab1/result"; }, kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(ParsedOrNull(result->payload)["ok"], true) << result->payload;
    // 255 means every relay of the card is on.
    for (int card = 1; card <= 3; ++card) {
        EXPECT_TRUE(watcher.WaitFor(from, "morvane/lab1/" + std::to_string(card) + "/state", "255", kWait)) << card;
    }
}

// A poll of 0.5 is what lets a lost line be noticed within the 3 s allowed below.
TEST_F(ServiceTest, LineLostIsOfflineAnsweredAtOnceAndServedAgainWhenBack) {
    Serve({{"lab1", 3}}, {"--poll", "0.5"});
    Client client("client");
    std::string error;
    ASSERT_TRUE(client.Connect(bench.GetBroker().Port(), &error)) << error;
    client.Subscribe("replies/#");
    // The chain's first read is done before the line is taken away.
    ASSERT_TRUE(watcher.WaitFor(0, "morvane/lab1/2/8/state", "OFF", kWait));

    std::size_t from = watcher.Count();
    bench.StopChain("lab1");
    const auto lost = Clock::now();
    const auto offline = watcher.WaitFor(from, "morvane/lab1/status", "offline", kWait);
    ASSERT_TRUE(offline) << Log();
    EXPECT_LT(offline->at - lost, 3s) << "the poll did not notice the line was gone";

    // Requests are answered at once, not kept for later.
    from = watcher.Count();
    // While offline, a set and a command line must each be answered within 1 s. The set gets an
    // error naming offline, and the command a reply with ok false and status 1.
    auto asked = Clock::now();
    client.Publish("morvane/lab1/2/8/set", "ON");
    const auto refused = watcher.WaitFor(
        from, [](const Message& m) { return m.topic == "morvane/lab1/error"; }, kWait);
    ASSERT_TRUE(refused);
    EXPECT_LT(refused->at - asked, 1s);
    EXPECT_NE(refused->payload.find("offline"), std::string::npos) << refused->payload;
    const std::size_t replies = client.Count();
    asked = Clock::now();
    client.Publish("morvane/lab1/cmd", "status 2", false, "replies/me", "x");
    const auto answer = client.WaitFor(
        replies, [](const Message& m) { return m.topic == "replies/me"; }, kWait);
    ASSERT_TRUE(answer);
    EXPECT_LT(answer->at - asked, 1s);
    EXPECT_EQ(ParsedOrNull(answer->payload)["ok"], false) << answer->payload;
    EXPECT_EQ(answer->status, "1");

    // Back under the same name, with a relay switched meanwhile: SETUP
    // again, and the states read and published.
    from = watcher.Count();
    std::string startError;
    // The chain comes back with 2 cards where there were 3, and its info must say so.
    ASSERT_TRUE(bench.StartChain({"lab1", 2}, &startError)) << startError;
    const auto back = Clock::now();
    const auto online = watcher.WaitFor(from, "morvane/lab1/status", "online", kWait);
    ASSERT_TRUE(online) << Log();
    EXPECT_LT(online->at - back, 3s);
    // The port goes through Json::dump so the path is quoted and escaped as JSON text.
    EXPECT_TRUE(watcher.WaitFor(from, "morvane/lab1/info",
                                "{\"port\":" + Json(bench.LinkOf("lab1")).dump() + ",\"cards\":2}", kWait));
    EXPECT_TRUE(watcher.WaitFor(from, "morvane/lab1/2/8/state", "OFF", kWait));
    from = watcher.Count();
    client.Publish("morvane/lab1/2/8/set", "ON");
    EXPECT_TRUE(watcher.WaitFor(from, "morvane/lab1/2/8/state", "ON", kWait));
    // One line a change of state, not one a failed try.
    const std::string log = Log();
    std::size_t offlineLines = 0;
    // The search resumes one past each hit, so every occurrence is counted once.
    for (auto at = log.find("lab1: offline"); at != std::string::npos; at = log.find("lab1: offline", at + 1))
        ++offlineLines;
    EXPECT_EQ(offlineLines, 1u) << log;
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 8) << log;
}

// The state set before the restart must reach a broker that has none of it.
TEST_F(ServiceTest, BrokerRestartedIsReconnectedAndEverythingAnnouncedAgain) {
    Serve({{"lab1", 2}}, {"--poll", "600"});
    Client client("client");
    std::string error;
    ASSERT_TRUE(client.Connect(bench.GetBroker().Port(), &error)) << error;
    std::size_t from = watcher.Count();
    client.Publish("morvane/lab1/1/3/set", "ON");
    ASSERT_TRUE(watcher.WaitFor(from, "morvane/lab1/1/3/state", "ON", kWait));

    from = watcher.Count();
    bench.GetBroker().Stop();
    // Without persistence the new broker has no retained message.
    ASSERT_TRUE(bench.GetBroker().Start(&error)) << error;
    const auto restarted = Clock::now();
    // Reconnection shows as the service's own status turning online again, within 4 s of the
    // broker's start.
    const auto online = watcher.WaitFor(from, "morvane/service/test/status", "online", kWait);
    ASSERT_TRUE(online) << Log();
    EXPECT_LT(online->at - restarted, 4s);
    // A fresh subscriber gets the retained picture again.
    Client late("late");
    ASSERT_TRUE(late.Connect(bench.GetBroker().Port(), &error)) << error;
    late.Subscribe("morvane/#");
    EXPECT_TRUE(late.WaitFor(0, "morvane/lab1/status", "online", kWait));
    EXPECT_TRUE(late.WaitFor(0, "morvane/lab1/1/3/state", "ON", kWait));
    // Card 2 was never switched, so its byte reads 0.
    EXPECT_TRUE(late.WaitFor(0, "morvane/lab1/2/state", "0", kWait));
    // And requests are served.
    Client after("after");
    ASSERT_TRUE(after.Connect(bench.GetBroker().Port(), &error)) << error;
    from = late.Count();
    after.Publish("morvane/lab1/1/3/set", "OFF");
    EXPECT_TRUE(late.WaitFor(from, "morvane/lab1/1/3/state", "OFF", kWait));
}

// Three cards of eight relays give 24 switch configs.
TEST_F(ServiceTest, DiscoveryAnnouncesEachRelayClearsGoneCardsAndAnswersHomeAssistant) {
    Serve({{"lab1", 3}}, {"--poll", "0.5"});
    // Keeps the last payload per config topic from index `from` on, so a config cleared later
    // shows as empty.
    auto configs = [&](std::size_t from) {
        std::map<std::string, std::string> seen;  // the last payload per topic
        for (const auto& m : watcher.Since(from)) {
            if (m.topic.rfind("homeassistant/switch/", 0) == 0) seen[m.topic] = m.payload;
        }
        return seen;
    };
    ASSERT_TRUE(watcher.WaitForCount(
        0, [](const Message& m) { return m.topic.rfind("homeassistant/switch/", 0) == 0; }, 24, kWait));
    auto seen = configs(0);
    ASSERT_EQ(seen.size(), 24u);
    for (int card = 1; card <= 3; ++card) {
        for (int relay = 1; relay <= 8; ++relay) {
            // Card 3, relay 5 gives the id "morvane_lab1_3_5" and the base topic
            // "morvane/lab1/3/5".
            const std::string id = "morvane_lab1_" + std::to_string(card) + "_" + std::to_string(relay);
            SCOPED_TRACE(id);
            const std::string base = "morvane/lab1/" + std::to_string(card) + "/" + std::to_string(relay);
            const Json j = ParsedOrNull(seen["homeassistant/switch/" + id + "/config"]);
            ASSERT_TRUE(j.is_object());
            EXPECT_EQ(j["unique_id"], id);
            EXPECT_EQ(j["name"], "Relay " + std::to_string(relay));
            EXPECT_EQ(j["command_topic"], base + "/set");
            EXPECT_EQ(j["state_topic"], base + "/state");
            EXPECT_EQ(j["payload_on"], "ON");
            EXPECT_EQ(j["payload_off"], "OFF");
            // A switch is available only while both the service and its chain are online, hence
            // two entries and mode "all".
            ASSERT_EQ(j["availability"].size(), 2u);
            std::set<std::string> availability;
            for (const auto& a : j["availability"]) availability.insert(a["topic"].get<std::string>());
            EXPECT_EQ(availability, (std::set<std::string>{"morvane/service/test/status", "morvane/lab1/status"}));
            EXPECT_EQ(j["availability_mode"], "all");
            EXPECT_EQ(j["device"]["identifiers"][0], "morvane_lab1_" + std::to_string(card));
        }
    }
    // The switches work through their own command topics.
    Client ha("homeassistant");
    std::string error;
    ASSERT_TRUE(ha.Connect(bench.GetBroker().Port(), &error)) << error;
    std::size_t from = watcher.Count();
    // The command topic is taken from the config itself, as Home Assistant would take it.
    ha.Publish(ParsedOrNull(seen["homeassistant/switch/morvane_lab1_3_5/config"])["command_topic"], "ON");
    EXPECT_TRUE(watcher.WaitFor(from, "morvane/lab1/3/5/state", "ON", kWait));

    // A chain of two cards where there were three: card 3's switches go.
    from = watcher.Count();
    bench.StopChain("lab1");
    ASSERT_TRUE(watcher.WaitFor(from, "morvane/lab1/status", "offline", kWait));
    ASSERT_TRUE(bench.StartChain({"lab1", 2}, &error)) << error;
    ASSERT_TRUE(watcher.WaitFor(from, "morvane/lab1/status", "online", kWait));
    // Waits for eight messages on card 3's config topics; each must be the empty payload that
    // clears a retained config.
    ASSERT_TRUE(watcher.WaitForCount(
        from, [](const Message& m) { return m.topic.rfind("homeassistant/switch/morvane_lab1_3_", 0) == 0; }, 8,
        kWait));
    seen = configs(from);
    for (int relay = 1; relay <= 8; ++relay) {
        const std::string topic = "homeassistant/switch/morvane_lab1_3_" + std::to_string(relay) + "/config";
        EXPECT_EQ(seen[topic], "") << topic;
    }
    // Home Assistant restarted: everything there is announced again.
    from = watcher.Count();
    // An online message on homeassistant/status must bring the configs again: 16 non-empty ones,
    // for two cards of eight relays.
    ha.Publish("homeassistant/status", "online");
    ASSERT_TRUE(watcher.WaitForCount(
        from, [](const Message& m) { return m.topic.rfind("homeassistant/switch/", 0) == 0 && !m.payload.empty(); }, 16,
        kWait));
}

TEST_F(ServiceTest, BurstFromSixteenClientsGivesEveryStateAndTheRightRelays) {
    // Four chains of four cards; each client switches a relay of its own.
    constexpr int kClients = 16;
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizer the service runs many times slower, beside other
    // builds: a tenth of the burst still shows every set answered in order.
    constexpr int kSets = 30;
#else
    constexpr int kSets = 300;
#endif
    std::vector<ChainSpec> chains = {{"c0", 4}, {"c1", 4}, {"c2", 4}, {"c3", 4}};
    Serve(chains, {"--poll", "600"});
    // Client c gets chain c % 4, card c / 4 + 1 and relay c % 8 + 1. Client 5 gets c1, card 2,
    // relay 6, and client 13 gets c1, card 4, relay 6. The sixteen clients land on sixteen
    // different chain and card pairs.
    auto relayOf = [](int client) {
        return "morvane/c" + std::to_string(client % 4) + "/" + std::to_string(client / 4 + 1) + "/" +
               std::to_string(client % 8 + 1);
    };
    for (int c = 0; c < kClients; ++c)
        ASSERT_TRUE(watcher.WaitFor(0, relayOf(c) + "/state", "OFF", kWait)) << relayOf(c);
    // One connected client per sender thread, created before any thread starts.
    std::vector<std::unique_ptr<Client>> clients;
    std::string error;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<Client>("burst" + std::to_string(c)));
        ASSERT_TRUE(clients.back()->Connect(bench.GetBroker().Port(), &error)) << error;
    }
    const std::size_t from = watcher.Count();
    std::vector<std::thread> senders;
    for (int c = 0; c < kClients; ++c) {
        // Each thread uses only its own client; c is captured by value.
        senders.emplace_back([&, c] {
            // ON, OFF, ... : every set changes its relay; the last is OFF,
            // so a last ON is the mark of a set that was lost.
            for (int i = 0; i < kSets; ++i) clients[c]->Publish(relayOf(c) + "/set", i % 2 == 0 ? "ON" : "OFF");
        });
    }
    for (auto& t : senders) t.join();
    auto isState = [&](const Message& m) {
        for (int c = 0; c < kClients; ++c) {
            if (m.topic == relayOf(c) + "/state") return true;
        }
        return false;
    };
    // 16 × 300 = 4800 states, within 60 s.
    EXPECT_TRUE(watcher.WaitForCount(from, isState, kClients * kSets, 60s));
    // Per relay, the count of states and the last payload. Each set must bring one state, and the
    // final OFF must come last.
    std::map<std::string, int> perRelay;
    std::map<std::string, std::string> last;
    for (const auto& m : watcher.Since(from)) {
        if (!isState(m)) continue;
        ++perRelay[m.topic];
        last[m.topic] = m.payload;
    }
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(perRelay[relayOf(c) + "/state"], kSets) << relayOf(c);
        EXPECT_EQ(last[relayOf(c) + "/state"], "OFF") << relayOf(c);
    }
    // No message of the burst may land on an error topic.
    for (const auto& m : watcher.Since(from)) EXPECT_EQ(m.topic.find("/error"), std::string::npos) << m.payload;
}

// 30 toggles in a quick burst on one relay. Each must be answered by either a state or a refusal
// naming the waiting requests. At least one must be refused, and at least the queue's 4 must be
// served.
TEST_F(ServiceTest, FullQueueRefusesWithAnAnswerNeverInSilence) {
    // Slow cards and a queue of 4: a quick burst overflows it.
    Serve({{"lab1", 1}}, {"--poll", "600", "--queue-limit", "4"}, {"--delay", "30"});
    Client client("client");
    std::string error;
    ASSERT_TRUE(client.Connect(bench.GetBroker().Port(), &error)) << error;
    constexpr int kSets = 30;
    const std::size_t from = watcher.Count();
    for (int i = 0; i < kSets; ++i) client.Publish("morvane/lab1/1/1/set", "TOGGLE");
    auto answered = [](const Message& m) {
        return m.topic == "morvane/lab1/1/1/state" || m.topic == "morvane/lab1/error";
    };
    ASSERT_TRUE(watcher.WaitForCount(from, answered, kSets, kWait));
    int states = 0, refused = 0;
    for (const auto& m : watcher.Since(from)) {
        if (m.topic == "morvane/lab1/1/1/state") ++states;
        if (m.topic == "morvane/lab1/error") {
            ++refused;
            EXPECT_NE(m.payload.find("requests waiting"), std::string::npos) << m.payload;
        }
    }
    EXPECT_EQ(states + refused, kSets);
    EXPECT_GT(refused, 0);
    EXPECT_GE(states, 4);
}

TEST_F(ServiceTest, SetWhoseAnswerComesLateIsAnErrorAndTheRelayReadBack) {
    // SETUP and the first read go through; the set's answer comes after the
    // driver has given up on it, but the card has switched.
    Serve({{"lab1", 1}}, {"--poll", "600"}, {"--fault", "late:exchanges=1,skip=2"});
    Client client("client");
    std::string error;
    ASSERT_TRUE(client.Connect(bench.GetBroker().Port(), &error)) << error;
    // Waits for the first read to be published before setting, so that state is not taken for the
    // set's answer.
    ASSERT_TRUE(watcher.WaitFor(0, "morvane/lab1/1/4/state", "OFF", kWait));
    const std::size_t from = watcher.Count();
    client.Publish("morvane/lab1/1/4/set", "ON");
    const auto failed = watcher.WaitFor(
        from, [](const Message& m) { return m.topic == "morvane/lab1/error"; }, kWait);
    ASSERT_TRUE(failed);
    // The set is reported as failed, naming card 1, yet the read-back state must still show ON.
    EXPECT_NE(failed->payload.find("no answer from card 1"), std::string::npos) << failed->payload;
    EXPECT_TRUE(watcher.WaitFor(from, "morvane/lab1/1/4/state", "ON", kWait)) << Log();
}

// The file gives each chain relay 1.8 a name, "<chain> lamp", which must become the name of card 1
// relay 8's discovery config.
TEST_F(ServiceTest, ConfigurationNamesRelaysAndSighupChangesOnlyTheChainsThatChanged) {
    std::string error;
    ASSERT_TRUE(bench.StartBroker(&error)) << error;
    for (const char* name : {"lab1", "lab2", "lab3"}) ASSERT_TRUE(bench.StartChain({name, 1}, &error)) << error;
    const std::string file = bench.Dir() + "/morvane.toml";
    // Each call rewrites the whole file.
    auto write = [&](const std::vector<std::string>& chains) {
        std::ofstream out(file);
        out << "[mqtt]\npoll = 600\n";
        for (const auto& c : chains) {
            out << "[chains." << c << "]\nport = \"" << bench.LinkOf(c) << "\"\n";
            out << "[chains." << c << ".relays]\n\"" << c << " lamp\" = \"1.8\"\n";
        }
    };
    write({"lab1", "lab2"});
    ASSERT_TRUE(watcher.Connect(bench.GetBroker().Port(), &error)) << error;
    watcher.Subscribe("morvane/#");
    watcher.Subscribe("homeassistant/#");
    ASSERT_TRUE(bench.StartService({"--config", file}, &error)) << error;
    ASSERT_TRUE(watcher.WaitFor(0, "morvane/lab1/status", "online", kWait)) << Log();
    ASSERT_TRUE(watcher.WaitFor(0, "morvane/lab2/status", "online", kWait)) << Log();
    const auto named = watcher.WaitFor(
        0, [](const Message& m) { return m.topic == "homeassistant/switch/morvane_lab1_1_8/config"; }, kWait);
    ASSERT_TRUE(named);
    EXPECT_EQ(ParsedOrNull(named->payload)["name"], "lab1 lamp");

    // lab1 goes, lab3 comes, lab2 stays: its line is not opened again.
    const std::size_t framesBefore = ReceivedFrames(bench.SimLog("lab2"));
    const std::size_t from = watcher.Count();
    write({"lab2", "lab3"});
    bench.ServiceProcess().Signal(SIGHUP);
    EXPECT_TRUE(watcher.WaitFor(from, "morvane/lab3/status", "online", kWait)) << Log();
    EXPECT_TRUE(watcher.WaitFor(from, "morvane/lab1/status", "offline", kWait)) << Log();
    // The config of lab1's named relay is cleared with an empty payload.
    EXPECT_TRUE(watcher.WaitFor(from, "homeassistant/switch/morvane_lab1_1_8/config", "", kWait));
    EXPECT_EQ(ReceivedFrames(bench.SimLog("lab2")), framesBefore) << "lab2 was opened again";
    // A file that does not parse changes nothing.
    std::ofstream(file) << "[chains.lab4\n";
    bench.ServiceProcess().Signal(SIGHUP);
    const auto until = Clock::now() + kWait;
    while (Log().find("not taken") == std::string::npos && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_NE(Log().find("not taken"), std::string::npos) << Log();
    Client client("client");
    ASSERT_TRUE(client.Connect(bench.GetBroker().Port(), &error)) << error;
    const std::size_t after = watcher.Count();
    client.Publish("morvane/lab3/1/2/set", "ON");
    EXPECT_TRUE(watcher.WaitFor(after, "morvane/lab3/1/2/state", "ON", kWait));
}

// A second broker is started in its own directory. The service moves from prefix p1 on the first
// broker to p2 on the second. A third reload that asks for mqtts with a missing CA file must be
// refused while the p2 session goes on.
TEST_F(ServiceTest, SighupMovesToANewBrokerAndPrefixAndRefusesSettingsItCannotUse) {
    std::string error;
    ASSERT_TRUE(bench.StartBroker(&error)) << error;
    ASSERT_TRUE(::mkdir((bench.Dir() + "/second").c_str(), 0700) == 0);
    servicetest::Broker second(bench.Dir() + "/second", servicetest::FreePort());
    ASSERT_TRUE(second.Start(&error)) << error;
    ASSERT_TRUE(bench.StartChain({"lab1", 1}, &error)) << error;
    const std::string file = bench.Dir() + "/morvane.toml";
    auto write = [&](const std::string& mqtt) {
        std::ofstream(file) << "[mqtt]\npoll = 600\n"
                            << mqtt << "[chains.lab1]\nport = \"" << bench.LinkOf("lab1") << "\"\n";
    };
    const std::string first = "mqtt://127.0.0.1:" + std::to_string(bench.GetBroker().Port());
    const std::string other = "127.0.0.1:" + std::to_string(second.Port());
    write("broker = \"" + first + "\"\nprefix = \"p1\"\n");
    ASSERT_TRUE(watcher.Connect(bench.GetBroker().Port(), &error)) << error;
    watcher.Subscribe("p1/#");
    Client there("there");
    ASSERT_TRUE(there.Connect(second.Port(), &error)) << error;
    there.Subscribe("p2/#");
    servicetest::Process service;
    // The service is started directly, so its broker and prefix come only from the file; its lock
    // directory is the bench directory.
    ASSERT_TRUE(service.Start(MORVANED_PATH, {"--config", file, "--name", "test"}, bench.Dir() + "/moved.out",
                              bench.Dir() + "/moved.err", {"MORVANE_LOCK_DIR=" + bench.Dir()}));
    auto log = [&] { return servicetest::ReadFile(bench.Dir() + "/moved.err"); };
    ASSERT_TRUE(watcher.WaitFor(0, "p1/lab1/1/1/state", "OFF", kWait)) << log();

    // Another broker and prefix: the old one is told the service and its
    // chain went; the new one gets the whole picture, without the line
    // being opened again.
    const std::size_t frames = ReceivedFrames(bench.SimLog("lab1"));
    const std::size_t from = watcher.Count();
    write("broker = \"mqtt://" + other + "\"\nprefix = \"p2\"\n");
    service.Signal(SIGHUP);
    // The second broker's client watches from index 0, so the service's first announcements there
    // are counted.
    EXPECT_TRUE(there.WaitFor(0, "p2/service/test/status", "online", kWait)) << log();
    EXPECT_TRUE(there.WaitFor(0, "p2/lab1/status", "online", kWait)) << log();
    EXPECT_TRUE(there.WaitFor(0, "p2/lab1/1/1/state", "OFF", kWait)) << log();
    EXPECT_TRUE(watcher.WaitFor(from, "p1/service/test/status", "offline", kWait)) << log();
    EXPECT_TRUE(watcher.WaitFor(from, "p1/lab1/status", "offline", kWait)) << log();
    // The move must not reopen the line: no new frames reach the simulator.
    EXPECT_EQ(ReceivedFrames(bench.SimLog("lab1")), frames) << "the line was opened again";
    Client client("client");
    ASSERT_TRUE(client.Connect(second.Port(), &error)) << error;
    std::size_t after = there.Count();
    client.Publish("p2/lab1/1/2/set", "ON");
    EXPECT_TRUE(there.WaitFor(after, "p2/lab1/1/2/state", "ON", kWait)) << log();

    // A CA file that is not there makes no client: the session stays.
    write("broker = \"mqtts://" + other + "\"\nprefix = \"p3\"\nca_file = \"" + bench.Dir() + "/none.pem\"\n");
    service.Signal(SIGHUP);
    const auto until = Clock::now() + kWait;
    while (log().find("not taken") == std::string::npos && Clock::now() < until) std::this_thread::sleep_for(20ms);
    // The refusal is found by its exact wording in the service's stderr.
    EXPECT_NE(log().find("[mqtt] settings are not taken"), std::string::npos) << log();
    after = there.Count();
    client.Publish("p2/lab1/1/2/set", "OFF");
    EXPECT_TRUE(there.WaitFor(after, "p2/lab1/1/2/state", "OFF", kWait)) << log();
    // The service must end with status 0 on SIGTERM.
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
    second.Stop();
}

TEST_F(ServiceTest, TellsSystemdItIsReadyAfterEveryChainsFirstTryAndHowManyAreOnline) {
    // systemd's notification socket, played by the test.
    const std::string socketPath = bench.Dir() + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zero-initialised and at most size − 1 bytes are copied, so sun_path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string error;
    ASSERT_TRUE(bench.StartBroker(&error)) << error;
    ASSERT_TRUE(bench.StartChain({"lab1", 1}, &error)) << error;
    servicetest::Process service;
    // lab2's line is not there: READY must not wait for it to come.
    ASSERT_TRUE(
        service.Start(MORVANED_PATH,
                      {"--broker", "mqtt://127.0.0.1:" + std::to_string(bench.GetBroker().Port()), "--name", "test",
                       "--chain", "lab1=" + bench.LinkOf("lab1"), "--chain", "lab2=" + bench.LinkOf("lab2")},
                      bench.Dir() + "/notify.out", bench.Dir() + "/notify.err",
                      {"MORVANE_LOCK_DIR=" + bench.Dir(), "NOTIFY_SOCKET=" + socketPath}));
    // Each datagram is appended with a newline after it. The loop ends once the status line for
    // one of two chains online has come, or kWait passes.
    std::string messages;
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until && messages.find("STATUS=1 of 2 chains online\n") == std::string::npos &&
           !messages.ends_with("STATUS=1 of 2 chains online")) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) messages += std::string(buffer, static_cast<std::size_t>(n)) + "\n";
    }
    ::close(fd);
    // READY must arrive even though lab2 never comes online.
    EXPECT_NE(messages.find("READY=1"), std::string::npos) << messages;
    EXPECT_NE(messages.find("STATUS=1 of 2 chains online"), std::string::npos) << messages;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
}

TEST_F(ServiceTest, FirstConnectToABrokerNotYetThereIsRetried) {
    std::string error;
    const int port = servicetest::FreePort();
    // The broker object exists, but nothing listens on the port until it is started 1.5 s after
    // the service.
    servicetest::Broker broker(bench.Dir(), port);
    ASSERT_TRUE(bench.StartChain({"lab1", 1}, &error)) << error;
    servicetest::Process service;
    ASSERT_TRUE(service.Start(MORVANED_PATH,
                              {"--broker", "mqtt://127.0.0.1:" + std::to_string(port), "--name", "test", "--chain",
                               "lab1=" + bench.LinkOf("lab1")},
                              bench.Dir() + "/late.out", bench.Dir() + "/late.err",
                              {"MORVANE_LOCK_DIR=" + bench.Dir()}));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(broker.Start(&error)) << error;
    const auto up = Clock::now();
    Client client("client");
    ASSERT_TRUE(client.Connect(port, &error)) << error;
    client.Subscribe("morvane/#");
    const auto online = client.WaitFor(0, "morvane/lab1/status", "online", kWait);
    ASSERT_TRUE(online) << servicetest::ReadFile(bench.Dir() + "/late.err");
    // Once the broker is up, the retry must bring lab1 online within 4 s.
    EXPECT_LT(online->at - up, 4s);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
    broker.Stop();
}

TEST_F(ServiceTest, SigtermPublishesOfflineAndGivesThePortBack) {
    Serve({{"lab1", 2}}, {"--poll", "600"});
    // The lock file's name is the link path with '/' turned into '_': a link at /tmp/b/lab1 gives
    // LCK.._tmp_b_lab1 in the lock directory.
    std::string portName = bench.LinkOf("lab1");
    std::replace(portName.begin(), portName.end(), '/', '_');
    const std::string lockName = bench.LockDir() + "/LCK.." + portName;
    struct stat st {};
    ASSERT_EQ(::stat(lockName.c_str(), &st), 0) << "no lock " << lockName;
    // A pulse of an hour is under way: it is cut short and ends switched off.
    Client client("client");
    std::string error;
    ASSERT_TRUE(client.Connect(bench.GetBroker().Port(), &error)) << error;
    const std::size_t framesBefore = ReceivedFrames(bench.SimLog("lab1"));
    // An hour-long pulse is started, and the test waits until at least one frame has reached the
    // line.
    client.Publish("morvane/lab1/cmd", "pulse 2 3 3600s");
    const auto pulseUntil = Clock::now() + kWait;
    while (ReceivedFrames(bench.SimLog("lab1")) == framesBefore && Clock::now() < pulseUntil)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(ReceivedFrames(bench.SimLog("lab1")), framesBefore) << "the pulse did not begin";
    const std::size_t from = watcher.Count();
    const auto asked = Clock::now();
    // Despite the pulse, the service must exit with 0 within 3 s.
    bench.ServiceProcess().Signal(SIGTERM);
    EXPECT_EQ(bench.ServiceProcess().Wait(kWait), 0);
    EXPECT_LT(Clock::now() - asked, 3s);
    EXPECT_TRUE(watcher.WaitFor(from, "morvane/lab1/status", "offline", kWait));
    EXPECT_TRUE(watcher.WaitFor(from, "morvane/service/test/status", "offline", kWait));
    // Retained, for whoever comes later.
    Client late("late");
    ASSERT_TRUE(late.Connect(bench.GetBroker().Port(), &error)) << error;
    late.Subscribe("morvane/+/status");
    late.Subscribe("morvane/service/+/status");
    const auto chain = late.WaitFor(
        0, [](const Message& m) { return m.topic == "morvane/lab1/status"; }, kWait);
    const auto service = late.WaitFor(
        0, [](const Message& m) { return m.topic == "morvane/service/test/status"; }, kWait);
    ASSERT_TRUE(chain && service);
    EXPECT_EQ(chain->payload, "offline");
    EXPECT_EQ(service->payload, "offline");
    EXPECT_TRUE(chain->retain && service->retain);
    // The lock must be gone once the service has ended.
    EXPECT_NE(::stat(lockName.c_str(), &st), 0) << "the lock is still there";
    // The port is free again for a program of its own.
    servicetest::Process relayctl;
    // With -q relayctl prints card 2's byte alone, so "0\n" means all its relays are off.
    ASSERT_TRUE(relayctl.Start(RELAYCTL_PATH, {"-q", "-p", bench.LinkOf("lab1"), "status", "2"},
                               bench.Dir() + "/relayctl.out", bench.Dir() + "/relayctl.err",
                               {"MORVANE_LOCK_DIR=" + bench.LockDir()}));
    EXPECT_EQ(relayctl.Wait(kWait), 0) << servicetest::ReadFile(bench.Dir() + "/relayctl.err");
    EXPECT_EQ(servicetest::ReadFile(bench.Dir() + "/relayctl.out"), "0\n") << "relay 3 of card 2 was left on";
}

// SIGKILL leaves no time to publish, so the offline status must come from the broker, within 2 s.
TEST_F(ServiceTest, KilledServiceLeavesItsLastWill) {
    Serve({{"lab1", 1}}, {"--poll", "600"});
    const std::size_t from = watcher.Count();
    const auto killed = Clock::now();
    bench.ServiceProcess().Signal(SIGKILL);
    const auto will = watcher.WaitFor(from, "morvane/service/test/status", "offline", kWait);
    ASSERT_TRUE(will);
    EXPECT_LT(will->at - killed, 2s);
}

}  // namespace
