/*
 * Offers the operator four ways to name the port of a relay-card chain: a chain from the
 * configuration file, a serial device found on the system, a typed name, or a simulated chain. The
 * options sit in one button group, and working in an option's part (picking a row, typing,
 * spinning) checks that option. Every change goes through UpdateOpenButton, so Open is enabled
 * only while Choice yields a value. Run returns the accepted choice and stores it with QSettings,
 * and the next chooser preselects it through Remembered and Preselect.
 */
#include "PortChooser.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "SerialPorts.h"

namespace {

// Settings keys that Remember writes and Remembered reads back.
constexpr const char* kKindKey = "port/kind";
constexpr const char* kNameKey = "port/name";
constexpr const char* kCardsKey = "port/cards";

// These texts are what the settings hold for a kind, and Remembered compares against them, so
// changing one makes earlier stored choices of that kind unreadable.
QString KindName(PortChoice::Kind kind) {
    switch (kind) {
    case PortChoice::Kind::Device: return QStringLiteral("device");
    case PortChoice::Kind::Typed: return QStringLiteral("typed");
    case PortChoice::Kind::Simulated: return QStringLiteral("simulated");
    case PortChoice::Kind::Chain: return QStringLiteral("chain");
    }
    return {};
}

// Decided at build time; where false, the simulated option is hidden and neither Preselect nor
// Choice yields a simulated choice.
bool SimulationAvailable() {
#if defined(_WIN32)
    return false;  // the simulated chain needs a pseudo-terminal
#else
    return true;
#endif
}

}  // namespace

// The system directory uses the system's own listing. Any other directory is taken as a test tree
// whose sysfs lies beside it: "/tmp/t/dev" reads "/tmp/t/sys".
std::vector<SerialDevice> ListSerialDevices(const QString& deviceDir) {
    const auto ports = [&] {
        if (deviceDir == QLatin1String(CPortChooser::SystemDeviceDir)) return morvane::ListSerialPorts();
        // The system tree that a device directory made up for a test
        // belongs to: its sysfs is beside it.
        QDir root(deviceDir);
        root.cdUp();
        return morvane::ListSerialPortsIn(QDir(deviceDir).absolutePath().toStdString(),
                                          root.absoluteFilePath(QStringLiteral("sys")).toStdString());
    }();
    std::vector<SerialDevice> out;
    for (const morvane::SerialPort& port : ports) {
        const QString name = QString::fromStdString(port.name);
        // The path is kept for the choice. The label is the path alone when no device is known,
        // otherwise the file name and the device, as "ttyUSB0 (dev)".
        out.push_back({name, port.device.empty() ? name
                                                 : QStringLiteral("%1 (%2)").arg(QFileInfo(name).fileName(),
                                                                                 QString::fromStdString(port.device))});
    }
    return out;
}

CPortChooser::CPortChooser(QString deviceDir, QWidget* parent) : CPortChooser(std::move(deviceDir), {}, parent) {}

CPortChooser::CPortChooser(QString deviceDir, std::vector<morvane::config::Chain> chains, QWidget* parent)
    : QDialog(parent), m_Found(ListSerialDevices(deviceDir)), m_ConfiguredChains(std::move(chains)) {
    setWindowTitle(QStringLiteral("Morvane - Anschluss wählen"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    // Qt's tab order is the order in which the controls are made: the chains
    // of the configuration file are made last, though they are shown first.
    auto* intro = new QLabel(QStringLiteral("An welchem Anschluss hängt die Kette der Relaiskarten?"), this);
    // Port rows come before the chain rows because BuildChainRows adds its option to the group
    // made here. The button box must exist before anything calls UpdateOpenButton, which uses
    // m_pOpen.
    QGridLayout* portRows = BuildPortRows();
    QDialogButtonBox* box = BuildButtonBox();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    BuildChainRows(*layout);
    layout->addLayout(portRows, 1);
    layout->addWidget(box);

    // Connected before preselection, so the rows that Preselect sets go through the same handlers
    // as the operator's picks.
    ChooseByWorkingInAPart();
    Preselect(Remembered());
    UpdateOpenButton();
    // About seventy character widths wide, at the height the layout asks for.
    resize(QFontMetrics(font()).horizontalAdvance(QLatin1Char('x')) * 70, sizeHint().height());
}

QGridLayout* CPortChooser::BuildPortRows() {
    m_pDeviceOption = new QRadioButton(QStringLiteral("&Gefundener Anschluss:"), this);
    m_pDevices = new QListWidget(this);
    for (const SerialDevice& d : m_Found) {
        auto* item = new QListWidgetItem(d.label, m_pDevices);
        item->setData(Qt::UserRole, d.path);
    }
    // With no devices, the option cannot be picked, and Preselect falls back to the typed option.
    if (m_Found.empty()) {
        m_pDeviceOption->setText(QStringLiteral("Gefundener Anschluss: keiner"));
        m_pDeviceOption->setEnabled(false);
        m_pDevices->setEnabled(false);
    }

    m_pTypedOption = new QRadioButton(QStringLiteral("Anschluss von &Hand:"), this);
    m_pTyped = new QLineEdit(this);
    m_pTyped->setPlaceholderText(QStringLiteral("z. B. /dev/ttyUSB0, COM1, rfc2217://host:port, socket://host:port"));

    m_pSimulatedOption = new QRadioButton(QStringLiteral("&Simulierte Kette mit"), this);
    m_pCards = new QSpinBox(this);
    // The default of 3 matches the fallback that Remembered uses for a bad stored count.
    m_pCards->setRange(1, MaxCards);
    m_pCards->setValue(3);
    auto* cardsLabel = new QLabel(QStringLiteral("Karten"), this);
    if (!SimulationAvailable()) {
        m_pSimulatedOption->hide();
        m_pCards->hide();
        cardsLabel->hide();
    }

    // QButtonGroup is exclusive by default, so checking one option unchecks the others.
    m_pOptions = new QButtonGroup(this);
    m_pOptions->addButton(m_pDeviceOption);
    m_pOptions->addButton(m_pTypedOption);
    m_pOptions->addButton(m_pSimulatedOption);

    auto* grid = new QGridLayout;
    grid->addWidget(m_pDeviceOption, 0, 0, 1, 3);
    grid->addWidget(m_pDevices, 1, 0, 1, 3);
    grid->addWidget(m_pTypedOption, 2, 0);
    grid->addWidget(m_pTyped, 2, 1, 1, 2);
    grid->addWidget(m_pSimulatedOption, 3, 0);
    grid->addWidget(m_pCards, 3, 1);
    grid->addWidget(cardsLabel, 3, 2);
    grid->setColumnStretch(2, 1);
    return grid;
}

QDialogButtonBox* CPortChooser::BuildButtonBox() {
    auto* box = new QDialogButtonBox(this);
    m_pOpen = box->addButton(QStringLiteral("Ö&ffnen"), QDialogButtonBox::AcceptRole);
    m_pOpen->setDefault(true);
    box->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    return box;
}

void CPortChooser::BuildChainRows(QVBoxLayout& layout) {
    // The chains of the configuration file, above everything else: a lab
    // that names its chains opens them by name.
    if (m_ConfiguredChains.empty()) return;
    m_pChainOption = new QRadioButton(QStringLiteral("&Kette aus der Konfiguration:"), this);
    m_pChains = new QListWidget(this);
    for (const morvane::config::Chain& chain : m_ConfiguredChains) {
        const QString name = QString::fromStdString(chain.name);
        auto* item =
            new QListWidgetItem(QStringLiteral("%1 (%2)").arg(name, QString::fromStdString(chain.port)), m_pChains);
        // The chain's name, not its port, is the item's data; Choice returns it as the port of a
        // Chain choice, and Preselect matches a remembered name against it.
        item->setData(Qt::UserRole, name);
    }
    // Tall enough for up to four rows plus the frame: two chains give two rows, ten give four and
    // a scroll bar.
    m_pChains->setMaximumHeight(m_pChains->sizeHintForRow(0) * std::min<int>(m_pChains->count(), 4) +
                                2 * m_pChains->frameWidth());
    m_pOptions->addButton(m_pChainOption);
    layout.addWidget(m_pChainOption);
    layout.addWidget(m_pChains);
    // A cleared selection (row -1) leaves the option as it is but still updates Open.
    connect(m_pChains, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0) m_pChainOption->setChecked(true);
        UpdateOpenButton();
    });
    // The double-click accepts only when it makes a valid choice.
    connect(m_pChains, &QListWidget::itemDoubleClicked, this, [this] {
        m_pChainOption->setChecked(true);
        if (Choice()) accept();
    });
}

void CPortChooser::ChooseByWorkingInAPart() {
    connect(m_pDevices, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0) m_pDeviceOption->setChecked(true);
        UpdateOpenButton();
    });
    connect(m_pDevices, &QListWidget::itemDoubleClicked, this, [this] {
        m_pDeviceOption->setChecked(true);
        if (Choice()) accept();
    });
    connect(m_pTyped, &QLineEdit::textEdited, this, [this] {
        m_pTypedOption->setChecked(true);
        UpdateOpenButton();
    });
    // Only a change made while the spin box has the focus counts as the operator's, so a value set
    // in code does not check the simulated option.
    connect(m_pCards, &QSpinBox::valueChanged, this, [this] {
        if (m_pCards->hasFocus()) m_pSimulatedOption->setChecked(true);
        UpdateOpenButton();
    });
    // Covers checks made in code, as Preselect does, and clicks on the options themselves.
    connect(m_pOptions, &QButtonGroup::buttonToggled, this, [this] { UpdateOpenButton(); });
}

void CPortChooser::Preselect(const std::optional<PortChoice>& remembered) {
    const auto deviceRow = [this](const QString& path) {
        for (int i = 0; i < m_pDevices->count(); ++i)
            if (m_pDevices->item(i)->data(Qt::UserRole).toString() == path) return i;
        return -1;
    };
    // A remembered chain whose name is no longer listed falls through to the switch, where Chain
    // breaks to the fallback below.
    if (remembered && remembered->kind == PortChoice::Kind::Chain) {
        // A chain no longer in the file is not offered in its place.
        for (int i = 0; m_pChains && i < m_pChains->count(); ++i)
            if (m_pChains->item(i)->data(Qt::UserRole).toString() == remembered->port) {
                m_pChains->setCurrentRow(i);
                m_pChainOption->setChecked(true);
                return;
            }
    }
    if (remembered) {
        switch (remembered->kind) {
        case PortChoice::Kind::Device:
            // A remembered device present again today is reselected by its path.
            if (const int row = deviceRow(remembered->port); row >= 0) {
                m_pDevices->setCurrentRow(row);
                m_pDeviceOption->setChecked(true);
                return;
            }
            // Not there today: it stays at hand, typed.
            m_pTyped->setText(remembered->port);
            m_pTypedOption->setChecked(true);
            return;
        case PortChoice::Kind::Typed:
            m_pTyped->setText(remembered->port);
            m_pTypedOption->setChecked(true);
            return;
        case PortChoice::Kind::Simulated:
            // A simulated choice stored where simulation is now unavailable ends in the fallback.
            if (!SimulationAvailable()) break;
            m_pCards->setValue(remembered->cards);
            m_pSimulatedOption->setChecked(true);
            return;
        case PortChoice::Kind::Chain: break;
        }
    }
    // Nothing chosen before: the operator chooses. The first device found
    // is often the machine's console (ttyS0), not a chain of cards.
    if (m_pDevices->count() == 0) {
        m_pTypedOption->setChecked(true);
        m_pTyped->setFocus();
    }
}

// The options are tested in this order; the chain option is null when the configuration gave no
// chains. Each choice carries the spin box's card count, whichever kind it is.
std::optional<PortChoice> CPortChooser::Choice() const {
    if (m_pChainOption && m_pChainOption->isChecked()) {
        const QListWidgetItem* item = m_pChains->currentItem();
        if (!item) return std::nullopt;
        return PortChoice{PortChoice::Kind::Chain, item->data(Qt::UserRole).toString(), m_pCards->value()};
    }
    if (m_pDeviceOption->isChecked()) {
        const QListWidgetItem* item = m_pDevices->currentItem();
        if (!item) return std::nullopt;
        return PortChoice{PortChoice::Kind::Device, item->data(Qt::UserRole).toString(), m_pCards->value()};
    }
    if (m_pTypedOption->isChecked()) {
        // A name of spaces only counts as no name.
        const QString name = m_pTyped->text().trimmed();
        if (name.isEmpty()) return std::nullopt;
        return PortChoice{PortChoice::Kind::Typed, name, m_pCards->value()};
    }
    if (m_pSimulatedOption->isChecked() && SimulationAvailable())
        return PortChoice{PortChoice::Kind::Simulated, QString(), m_pCards->value()};
    return std::nullopt;
}

// Open is enabled exactly when the dialog holds a complete choice.
void CPortChooser::UpdateOpenButton() { m_pOpen->setEnabled(Choice().has_value()); }

// Only an accepted dialog with a valid choice is remembered; a cancel leaves the stored choice as
// it was.
std::optional<PortChoice> CPortChooser::Run() {
    if (exec() != QDialog::Accepted) return std::nullopt;
    const std::optional<PortChoice> choice = Choice();
    if (choice) Remember(*choice);
    return choice;
}

std::optional<PortChoice> CPortChooser::Remembered() {
    const QSettings settings;
    const QString kind = settings.value(QLatin1String(kKindKey)).toString();
    PortChoice c;
    c.port = settings.value(QLatin1String(kNameKey)).toString();
    bool ok = false;
    // A missing value, a non-number or a count outside 1 to MaxCards (0, say) becomes 3.
    c.cards = settings.value(QLatin1String(kCardsKey), 3).toInt(&ok);
    if (!ok || c.cards < 1 || c.cards > MaxCards) c.cards = 3;
    // A simulated choice needs no port name, so it is taken before the empty-name check.
    if (kind == KindName(PortChoice::Kind::Simulated)) {
        c.kind = PortChoice::Kind::Simulated;
        return c;
    }
    // Every other kind needs a stored name; a blank one, or an unknown kind below, yields no
    // remembered choice.
    if (c.port.trimmed().isEmpty()) return std::nullopt;
    if (kind == KindName(PortChoice::Kind::Device)) {
        c.kind = PortChoice::Kind::Device;
        return c;
    }
    if (kind == KindName(PortChoice::Kind::Typed)) {
        c.kind = PortChoice::Kind::Typed;
        return c;
    }
    if (kind == KindName(PortChoice::Kind::Chain)) {
        c.kind = PortChoice::Kind::Chain;
        return c;
    }
    return std::nullopt;
}

void CPortChooser::Remember(const PortChoice& choice) {
    QSettings settings;
    settings.setValue(QLatin1String(kKindKey), KindName(choice.kind));
    settings.setValue(QLatin1String(kNameKey), choice.port);
    settings.setValue(QLatin1String(kCardsKey), choice.cards);
    // Written out now rather than at some later point.
    settings.sync();
}
