// A card that outlives main: kept in a global or in a function's static, it
// is destroyed while the process ends, after the driver's own services may
// have been. Each way must end with status 0 and give the line back.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "CardChain.h"
#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using morvane::sim::CardChain;
using morvane::sim::ChainConfig;
using testsupport::Finish;
using testsupport::RunResult;
using testsupport::Spawn;

struct ExitCase {
    const char* name;
    const char* where;  // the probe's first argument
    bool portExists;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CardOutlivingMain : public testing::TestWithParam<ExitCase> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/morvane-exit-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        ChainConfig config;
        config.cards = 3;
        m_chain = std::make_unique<CardChain>(std::move(config));
        ASSERT_TRUE(m_chain->Start()) << m_chain->Error();
        // Reached through a link, the line is locked by the link's name, so
        // that the lock file shows whether the port was given back.
        m_link = m_dir + "/relays";
        ASSERT_EQ(symlink(m_chain->SlavePath().c_str(), m_link.c_str()), 0);
        std::string lockName = m_link;
        std::replace(lockName.begin(), lockName.end(), '/', '_');
        m_lock = m_dir + "/LCK.." + lockName;
    }
    void TearDown() override {
        unlink(m_lock.c_str());
        unlink(m_link.c_str());
        rmdir(m_dir.c_str());
    }

    std::string m_dir, m_link, m_lock;
    std::unique_ptr<CardChain> m_chain;
};

TEST_P(CardOutlivingMain, EndsCleanlyAndGivesTheLineBack) {
    const ExitCase& c = GetParam();
    LineEnd view = LineEnd::Open(m_chain->SlavePath());
    ASSERT_TRUE(view.IsOpen());
    termios before{};
    ASSERT_TRUE(view.GetSettings(before));

    const std::string port = c.portExists ? m_link : m_dir + "/no-such-port";
    setenv("MORVANE_LOCK_DIR", m_dir.c_str(), 1);
    const RunResult r = Finish(Spawn(EXIT_PROBE_PATH, {c.where, port}), 20s);
    unsetenv("MORVANE_LOCK_DIR");

    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("pure virtual"), std::string::npos) << r.err;
    if (c.portExists) {
        EXPECT_GE(m_chain->Exchanges(), 1) << "the probe reached the chain";
    }
    termios after{};
    ASSERT_TRUE(view.GetSettings(after));
    EXPECT_TRUE(SameLine(before, after)) << "the line's settings were given back";
    struct stat st {};
    EXPECT_NE(lstat(m_lock.c_str(), &st), 0) << "the lock file was removed";
}

INSTANTIATE_TEST_SUITE_P(Exit, CardOutlivingMain,
                         testing::Values(ExitCase{"GlobalOpenOnAChain", "global", true},
                                         ExitCase{"GlobalWhoseOpenFailed", "global", false},
                                         ExitCase{"StaticInAFunctionOpenOnAChain", "static", true},
                                         ExitCase{"StaticInAFunctionWhoseOpenFailed", "static", false}),
                         [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
