// The serial ports a user is offered, listed from a device directory and a
// sysfs tree made up for the test: which names are ports, in which order,
// and which ttyS have a UART behind them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "SerialPorts.h"

namespace {

// root/dev and root/sys, as on a Linux machine; removed with everything in
// it.
class FakeSystem : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/morvane-ports-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        dev = root + "/dev";
        sys = root + "/sys";
        ASSERT_EQ(::mkdir(dev.c_str(), 0755), 0);
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0); }

    void Device(const std::string& name) { std::ofstream(dev + "/" + name).put('\0'); }
    void Link(const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), (dev + "/" + name).c_str()), 0);
    }
    void MakeDir(const std::string& path) { ASSERT_EQ(std::system(("mkdir -p '" + path + "'").c_str()), 0); }
    // The UART type the kernel reports for a ttyS (0: none there).
    void UartType(const std::string& name, const std::string& type) {
        MakeDir(sys + "/class/tty/" + name);
        std::ofstream(sys + "/class/tty/" + name + "/type") << type;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& port : morvane::ListSerialPortsIn(dev, sys))
            names.push_back(port.name.substr(dev.size() + 1) + (port.device.empty() ? "" : " -> " + port.device));
        return names;
    }

    std::string root, dev, sys;
};

TEST_F(FakeSystem, ByIdNamesFirstThenUsbAcmAndSerialPortsInNumberOrder) {
    for (const char* name : {"ttyS10", "ttyS2", "ttyS0", "ttyUSB10", "ttyUSB9", "ttyACM1", "ttyACM0", "tty", "tty0",
                             "ttyprintk", "ttySX", "ttyUSB", "ttyAMA0", "console", "null"})
        Device(name);
    MakeDir(dev + "/ttyS5");  // a directory, not a device
    MakeDir(dev + "/serial/by-id");
    Link("../../ttyUSB9", "serial/by-id/usb-FTDI_FT232R_A900-if00-port0");
    Link("../../ttyACM0", "serial/by-id/usb-Arduino_Uno_7563-if00");
    Link("../../ttyUSB3", "serial/by-id/usb-unplugged-if00-port0");  // leads nowhere
    Link("ttyUSB3", "ttyUSB4");                                      // leads nowhere
    EXPECT_EQ(Names(), (std::vector<std::string>{
                           "serial/by-id/usb-Arduino_Uno_7563-if00 -> " + dev + "/ttyACM0",
                           "serial/by-id/usb-FTDI_FT232R_A900-if00-port0 -> " + dev + "/ttyUSB9",
                           "ttyUSB9",
                           "ttyUSB10",
                           "ttyACM0",
                           "ttyACM1",
                           "ttyS0",
                           "ttyS2",
                           "ttyS10",
                       }));
}

// The kernel makes ttyS0 to ttyS31 whether or not a port is there; those
// without a UART are no choice for anybody.
TEST_F(FakeSystem, ASerialPortIsListedOnlyWithAUartBehindIt) {
    const struct {
        const char* name;
        const char* type;  // as sysfs has it; null: no entry in sysfs
        bool listed;
    } cases[] = {
        {"ttyS0", "4\n", true},   // a 16550A
        {"ttyS1", "0\n", false},  // none
        {"ttyS2", "0", false},    // none, without the newline
        {"ttyS3", "", true},      // unreadable: the device is asked, and here cannot tell
        {"ttyS4", nullptr, true},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        Device(c.name);
        if (c.type != nullptr) UartType(c.name, c.type);
        if (c.listed) expected.push_back(c.name);
    }
    EXPECT_EQ(Names(), expected);
}

TEST_F(FakeSystem, NoDevicesNoPorts) {
    EXPECT_EQ(Names(), std::vector<std::string>{});
    EXPECT_TRUE(morvane::ListSerialPortsIn(root + "/missing", sys).empty());
}

// On this machine: every port listed exists.
TEST(SerialPorts, EveryPortListedHereExists) {
    for (const auto& port : morvane::ListSerialPorts()) {
        struct stat st {};
        EXPECT_EQ(::stat(port.name.c_str(), &st), 0) << port.name;
        EXPECT_EQ(port.name.rfind("/dev/", 0), 0u) << port.name;
    }
}

}  // namespace
