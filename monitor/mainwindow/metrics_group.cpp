/*
 * Edits the metrics port and address and turns them into file edits on request. m_saved holds the
 * values last known from the file; Shown reads the boxes, and AppendEdits compares the two. After
 * a successful write the caller passes the shown values to SetSaved, which makes them the new
 * base.
 */
#include "monitor/mainwindow/metrics_group.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>

namespace quorin::monitor {

MetricsGroup::MetricsGroup(QWidget* parent) : QGroupBox("Metrics for Prometheus", parent) {
  m_port = new QSpinBox(this);
  // A spin box shows its special text only at the minimum, so the range must start at 0 for port 0
  // to read "off".
  m_port->setRange(0, 65535);
  m_port->setSpecialValueText("off");
  m_port->setAccessibleName("Metrics port");
  if (auto* edit = m_port->findChild<QLineEdit*>()) edit->setAccessibleName("Metrics port");
  m_address = new QLineEdit(this);
  m_address->setMaxLength(45);  // the longest IPv6 text
  m_address->setPlaceholderText(kDefaultMetricsAddress);
  m_address->setAccessibleName("Metrics address");
  m_address->setToolTip("IPv4 or IPv6 address to listen on; 127.0.0.1 keeps the metrics on this machine");
  m_address->setMinimumWidth(m_address->fontMetrics().horizontalAdvance("255.255.255.255") + 12);
  auto* portLabel = new QLabel("Serve /&metrics on port", this);
  portLabel->setBuddy(m_port);
  auto* addressLabel = new QLabel("a&ddress", this);
  addressLabel->setBuddy(m_address);
  auto* row = new QHBoxLayout(this);
  row->addWidget(portLabel);
  row->addWidget(m_port);
  row->addWidget(addressLabel);
  row->addWidget(m_address, 1);

  // valueChanged also fires when ShowSaved sets the value, hence the flag; textEdited reports
  // typing only and needs none.
  connect(m_port, &QSpinBox::valueChanged, this, [this] {
    if (!m_filling) emit edited();
  });
  connect(m_address, &QLineEdit::textEdited, this, [this] { emit edited(); });
  ShowSaved();
}

void MetricsGroup::SetSaved(const MetricsSettings& s) {
  m_saved = s;
  ShowSaved();
}

void MetricsGroup::ShowSaved() {
  m_filling = true;
  m_port->setValue(m_saved.port);
  m_address->setText(QString::fromStdString(m_saved.address));
  m_filling = false;
}

MetricsSettings MetricsGroup::Shown() const {
  MetricsSettings s;
  s.port = m_port->value();
  const QString address = m_address->text().trimmed();
  // A blank box means the default address, the same one the placeholder shows.
  s.address = address.isEmpty() ? std::string(kDefaultMetricsAddress) : address.toStdString();
  return s;
}

bool MetricsGroup::AppendEdits(std::vector<ProfileEdit>& edits) {
  const MetricsSettings now = Shown();
  // Untouched keys stay out of the file, as they were.
  if (now == m_saved) return false;
  // After a refused address m_saved stays unchanged, so the next save tries, and warns, again.
  if (AppendMetricsEdits(edits, now)) return true;
  QMessageBox::warning(this, "Quorin Server",
                       QString("The metrics address %1 is not an IPv4 or IPv6 address (such as 127.0.0.1 "
                               "or ::1); the metrics settings were not saved.")
                           .arg(QString::fromStdString(now.address)));
  return false;
}

}  // namespace quorin::monitor
