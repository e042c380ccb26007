// The dialed log viewer, the clear prompt and clearing of stored logs.
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "common/log/log_tables.h"
#include "monitor/logview/log_dialogs.h"
#include "monitor/status/log_tables.h"

namespace quorin::monitor {
namespace {

QString q(std::string_view s) { return QString::fromLocal8Bit(s.data(), static_cast<int>(s.size())); }

// Empties a file; nothing when there is none (or it cannot be written).
void truncateFile(const QString& path) {
  QFile f(path);
  if (f.exists()) f.resize(0);
}

// Up to ten TAB-separated fields, each cut to 255 characters; more are ignored.
CViewLogDlg::Fields splitLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  CViewLogDlg::Fields f;
  for (size_t i = 0; i < f.size(); ++i) {
    size_t tab = line.find('\t');
    f[i] = std::string(line.substr(0, std::min<size_t>(tab, CViewLogDlg::kMaxField)));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return f;
}

}  // namespace

// ---- clear prompt ----

CDlgPromt::CDlgPromt(QWidget* parent)
    : QMessageBox(QMessageBox::Question, "Confirmation", "Clear all log files, or current log?",
                  QMessageBox::NoButton, parent) {
  m_all = addButton("All", QMessageBox::AcceptRole);
  m_current = addButton("Current", QMessageBox::AcceptRole);
  addButton(QMessageBox::Cancel);
  setDefaultButton(m_current);
}

CDlgPromt::Choice CDlgPromt::Ask() {
  exec();
  if (clickedButton() == m_all) return kAll;
  if (clickedButton() == m_current) return kCurrent;
  return kCancel;
}

void ClearStoredLogs(const LogSettings& log, bool all, const std::string& current,
                     const std::vector<std::string>& pools) {
  QDir folder(q(log.path));
  const std::string name = current.empty() ? std::string(kAllPoolsTable) : current;
  QStringList files = all ? folder.entryList({"*.log"}, QDir::Files) : QStringList{q(name) + ".log"};
  // A pool name only ever names a file in the log folder itself.
  if (!all && name.find('/') != std::string::npos) files.clear();
  // An empty path would be the current folder: only a resolved log folder is emptied.
  if (log.path.empty()) files.clear();
  for (const QString& f : files) truncateFile(folder.filePath(f));
  if (log.odbcLogging == 0) return;
  std::vector<std::string> tables;
  if (all) {
    tables = {std::string(kAllPoolsTable), std::string(kDialedTable)};
    tables.insert(tables.end(), pools.begin(), pools.end());
  } else {
    tables.push_back(name);
  }
  ClearLogTables(log, tables);  // a table that cannot be emptied is left as it is
}

// ---- dialed log viewer ----

CViewLogDlg::CViewLogDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Quorin Server Log Viewer - Dialed");
  setWindowModality(Qt::WindowModal);  // the main window waits while the viewer is shown
  setMinimumSize(600, 300);
  setSizeGripEnabled(true);
  m_list = new QTableWidget(0, 10, this);
  m_list->setAccessibleName("Dialed calls");
  m_list->setShowGrid(true);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->verticalHeader()->hide();
  m_list->setWordWrap(false);
  const std::pair<const char*, int> columns[] = {{"Time", 70},   {"Duration", 70}, {"Phone", 70},
                                                 {"User", 70},   {"System", 70},   {"IP", 70},
                                                 {"Port", 50},   {"Pool", 50},     {"Bytes Sent", 80},
                                                 {"Bytes Received", 110}};
  // The widths suit a small dialog font; a wider font widens them alike, and the time
  // column always shows a whole timestamp.
  const QFontMetrics fm = m_list->fontMetrics();
  const double factor = std::max(1.0, fm.averageCharWidth() / 5.5);
  for (int c = 0; c < 10; ++c) {
    m_list->setHorizontalHeaderItem(c, new QTableWidgetItem(columns[c].first));
    m_list->setColumnWidth(c, static_cast<int>(columns[c].second * factor));
  }
  m_list->setColumnWidth(0, std::max(m_list->columnWidth(0), fm.horizontalAdvance("0000-00-00 00:00:00") + 12));
  m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 4);
  auto* close = new QPushButton("Close", this);
  close->setDefault(true);
  m_clear = new QPushButton("C&lear log", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_clear);
  buttons->addWidget(close);
  auto* v = new QVBoxLayout(this);
  v->addWidget(m_list, 1);
  v->addLayout(buttons);
  resize(std::min(m_list->horizontalHeader()->length() + 40, 1000), 400);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_clear, &QPushButton::clicked, this, &CViewLogDlg::onClear);
}

std::string CViewLogDlg::DialedFile(const std::string& folder) {
  // The server writes "Dialed.log"; a "dialed.log" made by hand is read when that is missing.
  std::string server = folder + "/Dialed.log";
  if (QFile::exists(q(server)) || !QFile::exists(q(folder + "/dialed.log"))) return server;
  return folder + "/dialed.log";
}

void CViewLogDlg::ShowLog(const LogSettings& log) {
  m_log = log;
  m_list->setRowCount(0);
  std::vector<Fields> rows;
  if (log.odbcLogging != 0) {
    for (std::vector<std::string>& r : ReadTableRows(log, std::string(kDialedTable), 10, kMaxRows)) {
      Fields f;
      for (size_t i = 0; i < f.size(); ++i) f[i] = std::move(r[i]).substr(0, kMaxField);
      rows.push_back(std::move(f));
    }
  } else if (log.asciiLogging != 0) {
    QFile file(q(DialedFile(log.path)));
    if (file.open(QIODevice::ReadOnly)) {
      while (!file.atEnd()) {
        QByteArray line = file.readLine(64 * 1024);
        if (line.trimmed().isEmpty()) continue;
        rows.push_back(splitLine(std::string_view(line.constData(), static_cast<size_t>(line.size()))));
        // Only the newest rows can stay; a long log is not kept whole.
        if (rows.size() > 2 * kMaxRows) rows.erase(rows.begin(), rows.begin() + kMaxRows);
      }
    }
  }
  AddRows(rows);
  show();
  raise();
  activateWindow();
}

void CViewLogDlg::AddRows(const std::vector<Fields>& rows) {
  m_list->setUpdatesEnabled(false);
  for (const Fields& f : rows) appendRow(f);
  m_list->setUpdatesEnabled(true);
  m_list->scrollToBottom();
}

void CViewLogDlg::AddRecord(const Fields& f) {
  if (!isVisible()) return;
  appendRow(f);
  m_list->scrollToBottom();
}

void CViewLogDlg::appendRow(const Fields& f) {
  int row = m_list->rowCount();
  m_list->insertRow(row);
  for (int c = 0; c < 10; ++c) m_list->setItem(row, c, new QTableWidgetItem(q(f[static_cast<size_t>(c)])));
  if (m_list->rowCount() > kMaxRows) m_list->removeRow(0);
}

void CViewLogDlg::hideEvent(QHideEvent* e) {
  m_list->setRowCount(0);
  QDialog::hideEvent(e);
}

void CViewLogDlg::onClear() {
  auto answer = QMessageBox::question(this, "Quorin Server", "Should the log file (and/or database) be erased as well?",
                                      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                      QMessageBox::No);  // Enter keeps the files
  if (answer == QMessageBox::Cancel) return;
  ClearLog(answer == QMessageBox::Yes);
}

void CViewLogDlg::ClearLog(bool eraseStored) {
  m_list->setRowCount(0);
  if (!eraseStored) return;
  // The file is left empty, made when missing; the table is emptied in any case.
  if (!m_log.path.empty()) {
    QFile file(q(DialedFile(m_log.path)));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.close();
  }
  if (m_log.odbcLogging != 0) ClearLogTables(m_log, {std::string(kDialedTable)});
}

}  // namespace quorin::monitor
