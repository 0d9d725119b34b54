// The serial ports present on this machine, as every program of ours lists
// them: the port chooser, and relayctl when a port named is not there.
#pragma once

#include <string>
#include <vector>

namespace morvane {

struct SerialPort {
    std::string name;    // what is opened: /dev/serial/by-id/..., /dev/ttyUSB0, COM3
    std::string device;  // the device a by-id name leads to; empty where the name is the device
};

// Linux: the names in /dev/serial/by-id first (in name order), each with the
// device it leads to, then ttyUSB, ttyACM and the ttyS that have a UART
// behind them, each kind in number order (ttyS2 before ttyS10). Windows: the
// COM ports present, in number order.
std::vector<SerialPort> ListSerialPorts();

// As ListSerialPorts on Linux, from another device directory and sysfs tree
// (tests make their own); nothing on Windows.
std::vector<SerialPort> ListSerialPortsIn(const std::string& deviceDir, const std::string& sysDir);

}  // namespace morvane
