#pragma once
// The Prometheus endpoint's two [TCPIP] keys on the Configuration tab.
#include <QGroupBox>
#include <vector>

#include "common/config/profile.h"
#include "common/config/settings_schema.h"

class QLineEdit;
class QSpinBox;

namespace quorin::monitor {

class MetricsGroup : public QGroupBox {
  Q_OBJECT
 public:
  explicit MetricsGroup(QWidget* parent = nullptr);

  // The values in the file; shown at once.
  void SetSaved(const MetricsSettings& s);
  void ShowSaved();
  MetricsSettings Shown() const;
  // The edits that store the shown values when they differ from the saved ones. False
  // when there is nothing to store, or the address is not one (the user is told).
  bool AppendEdits(std::vector<ProfileEdit>& edits);

  QSpinBox* PortBox() const { return m_port; }
  QLineEdit* AddressBox() const { return m_address; }

 signals:
  void edited();

 private:
  QSpinBox* m_port;
  QLineEdit* m_address;
  MetricsSettings m_saved;
  bool m_filling = false;
};

}  // namespace quorin::monitor
