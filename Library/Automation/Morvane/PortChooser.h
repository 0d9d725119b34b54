// CPortChooser: the small box that `morvane --choose-port` shows before the
// dialog: the chains of the configuration file, the serial devices present,
// a port name typed by hand, or a simulated chain. The last choice is kept in
// the application's settings.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>
#include <vector>

#include "MorvaneConfig.h"

class QButtonGroup;
class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QVBoxLayout;

struct PortChoice {
    enum class Kind { Device, Typed, Simulated, Chain };
    Kind kind = Kind::Device;
    QString port;   // the name to open (Device, Typed); the chain's name (Chain)
    int cards = 3;  // the simulated chain's cards (Simulated)

    friend bool operator==(const PortChoice&, const PortChoice&) = default;
};

struct SerialDevice {
    QString path;   // what is opened: /dev/serial/by-id/NAME or /dev/ttyUSB0
    QString label;  // what the list shows
};

// The serial ports the driver lists (morvane::ListSerialPorts), each by-id
// name shown with the device it leads to. A `deviceDir` other than the
// system's is a test's: its sysfs is the directory "sys" beside it.
std::vector<SerialDevice> ListSerialDevices(const QString& deviceDir);

class CPortChooser : public QDialog {
    Q_OBJECT

public:
    static constexpr const char* SystemDeviceDir = "/dev";
    static constexpr int MaxCards = 255;

    explicit CPortChooser(QString deviceDir = QString::fromLatin1(SystemDeviceDir), QWidget* parent = nullptr);
    // The chains of the configuration file come first, in the file's order.
    CPortChooser(QString deviceDir, std::vector<morvane::config::Chain> chains, QWidget* parent = nullptr);

    // Shows the box; the choice when the operator opens it (and then it is
    // remembered), nothing when the operator cancels.
    std::optional<PortChoice> Run();

    // The choice as the box stands now; nothing while it is incomplete.
    std::optional<PortChoice> Choice() const;

    // The settings of the application (QSettings with the application's
    // organisation and name).
    static std::optional<PortChoice> Remembered();
    static void Remember(const PortChoice& choice);

    QListWidget* Devices() const { return m_pDevices; }
    QLineEdit* TypedName() const { return m_pTyped; }
    QSpinBox* CardCount() const { return m_pCards; }
    QRadioButton* DeviceOption() const { return m_pDeviceOption; }
    QRadioButton* TypedOption() const { return m_pTypedOption; }
    QRadioButton* SimulatedOption() const { return m_pSimulatedOption; }
    QPushButton* OpenButton() const { return m_pOpen; }
    // Null without configured chains.
    QRadioButton* ChainOption() const { return m_pChainOption; }
    QListWidget* Chains() const { return m_pChains; }

private:
    // The parts of the window, in the order the constructor builds them.
    QGridLayout* BuildPortRows();
    QDialogButtonBox* BuildButtonBox();
    void BuildChainRows(QVBoxLayout& layout);
    // Working in a part chooses it.
    void ChooseByWorkingInAPart();
    void Preselect(const std::optional<PortChoice>& remembered);
    void UpdateOpenButton();

    std::vector<SerialDevice> m_Found;
    QListWidget* m_pDevices = nullptr;
    QLineEdit* m_pTyped = nullptr;
    QSpinBox* m_pCards = nullptr;
    QRadioButton* m_pDeviceOption = nullptr;
    QRadioButton* m_pTypedOption = nullptr;
    QRadioButton* m_pSimulatedOption = nullptr;
    QPushButton* m_pOpen = nullptr;
    std::vector<morvane::config::Chain> m_ConfiguredChains;
    QRadioButton* m_pChainOption = nullptr;
    QListWidget* m_pChains = nullptr;
    QButtonGroup* m_pOptions = nullptr;
};
