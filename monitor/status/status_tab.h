#pragma once
// The Status tab: pool box, connection list, activity list (VList) and their
// commands. The tab shows what it is given; the main window owns the board
// reader and the requests and answers the tab's signals.
#include <QTableWidget>
#include <QWidget>
#include <string>
#include <vector>

#include "monitor/board-client/board_client.h"
#include "monitor/model/model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace quorin::monitor {

// The activity list: a store of 600 entries behind at most 500 rows, a pool
// filter and auto scroll.
class VList : public QTableWidget {
  Q_OBJECT
 public:
  explicit VList(QWidget* parent = nullptr);
  // Wide enough for every column beside a vertical scroll bar.
  QSize sizeHint() const override;
  void AddEntry(ActivityRecord r);
  void SetFilter(const std::string& pool);
  void Clear();
  void SetAutoScroll(bool on) { m_autoScroll = on; }
  const ActivityStore& Store() const { return m_store; }
  // Adds the last entries of a text log (one record per line); a missing or
  // unreadable file adds nothing.
  void LoadTextLog(const std::string& path);
  // Adds records of a first load (the newest ones stay), painting suspended.
  void LoadRecords(const std::vector<ActivityRecord>& records);

 private:
  void appendRow(const ActivityRecord& r);
  ActivityStore m_store;
  bool m_autoScroll = true;
  int m_columnsWidth = 0;
};

struct PoolChoice {
  std::string name;
  std::string description;
};

class StatusTab : public QWidget {
  Q_OBJECT
 public:
  StatusTab(double scaleX, QWidget* parent = nullptr);

  // Names and descriptions of the saved pools, in order; the first entry is chosen.
  void SetPools(const std::vector<PoolChoice>& pools);
  void RefreshDescriptions(const std::vector<PoolChoice>& pools);
  // Name of the chosen pool; "" for "All Pools" (the only pool's name when there is one).
  std::string CurrentLogName() const { return m_logName; }
  void ShowConnections(const std::vector<Connection>& table);
  void AddEvent(const EventFields& e);
  bool LogEnabled() const;
  int ChosenIndex() const;
  void ChoosePool(int index);
  // Empties the activity list (store and rows).
  void ClearActivity();

  VList* Activity() const { return m_activity; }
  QTreeWidget* ConnectionList() const { return m_connections; }
  QComboBox* PoolBox() const { return m_poolBox; }
  const SortState& Sort() const { return m_sort; }
  // Identifier of the selected connection, 0 when none.
  uint32_t SelectedConnection() const;

 signals:
  void closeConnectionRequested(uint32_t id);
  void resetRequested();
  void clearLogRequested();
  void viewDialedLogRequested();

 private:
  void applyChoice();
  void rebuildConnections();
  void onHeaderClicked(int column);
  void onContextMenu(const QPoint& at);
  void showSortArrow();

  QComboBox* m_poolBox;
  QLabel* m_descLabel;
  QLabel* m_descText;
  QTreeWidget* m_connections;
  QPushButton* m_reset;
  VList* m_activity;
  QCheckBox* m_enableLog;
  QCheckBox* m_autoScroll;
  QPushButton* m_clearLog;
  QPushButton* m_viewDialed;

  std::vector<PoolChoice> m_pools;
  std::vector<Connection> m_table;
  std::string m_filter;
  std::string m_logName;
  SortState m_sort;
};

}  // namespace quorin::monitor
