/*
 * Shows the server's current connections above its activity log, both narrowed to the pool chosen
 * in a drop-down. A new choice runs applyChoice, which derives the filter and passes it to the
 * connection list and the log. The last connection table is kept, so sorting and filtering can
 * redraw it without new data. Log entries go through a store that decides whether they are shown,
 * and the table widget mirrors the accepted ones. Reset, clearing, closing a connection and
 * viewing the dialed log are only signalled; the receiver of the signal carries them out.
 */
#include "monitor/status/status_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <deque>

namespace quorin::monitor {
namespace {

QString q(const std::string& s) { return QString::fromLocal8Bit(s.data(), static_cast<int>(s.size())); }

// A label that names the control beside it, for the keyboard and for screen readers.
QLabel* labelFor(const QString& text, QWidget* buddy, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // The buddy link lets the shortcut in the label's text move the focus to the control. The
  // accessible name drops the marker and colon: "Modem &Pool:" becomes "Modem Pool".
  l->setBuddy(buddy);
  QString name = text;
  name.remove('&');
  if (name.endsWith(':')) name.chop(1);
  buddy->setAccessibleName(name.trimmed());
  return l;
}

// A label that shows data is named by that data; while it shows none, by what it is for.
void showData(QLabel* l, const QString& text, const QString& what) {
  l->setText(text);
  // An empty accessible name lets Qt fall back to the label's own text, so the data is read out;
  // with no data the purpose is named instead.
  l->setAccessibleName(text.isEmpty() ? what : QString());
}

// Column widths were made for a small dialog font; a wider font widens them alike,
// so that no text is cut.
double fontFactor(const QWidget* w) { return std::max(1.0, w->fontMetrics().averageCharWidth() / 5.5); }

}  // namespace

// ---- VList ----

VList::VList(QWidget* parent) : QTableWidget(0, 9, parent) {
  static const char* kHeads[9] = {"Time", "System", "IP", "Port", "Pool", "Event", "User", "Phone",
                                  "Comment"};
  static const int kWidths[9] = {120, 90, 90, 60, 60, 60, 90, 90, 215};
  QStringList heads;
  for (const char* h : kHeads) heads << h;
  setHorizontalHeaderLabels(heads);
  const double f = fontFactor(this);
  // An average character 11 pixels wide gives a factor of 2, so the 120 pixel column becomes 240.
  // The factor never falls below 1, so a small font keeps the listed widths.
  for (int c = 0; c < 9; ++c) setColumnWidth(c, static_cast<int>(kWidths[c] * f));
  // The time text has a fixed length: its column always shows it whole.
  setColumnWidth(0, std::max(columnWidth(0), fontMetrics().horizontalAdvance("0000-00-00 00:00:00") + 16));
  // Summed before the last column is set to stretch, so that sizeHint asks for the designed widths
  // and not for whatever the table was stretched to.
  for (int c = 0; c < 9; ++c) m_columnsWidth += columnWidth(c);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  horizontalHeader()->setStretchLastSection(true);
  setShowGrid(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setWordWrap(false);
  setAccessibleDescription("Events of the server, newest last");
}

QSize VList::sizeHint() const {
  // Includes the vertical scroll bar: without its width, the columns would no longer fit once the
  // log is long enough to scroll.
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  return {m_columnsWidth + 2 * frameWidth() + bar + 2, QTableWidget::sizeHint().height()};
}

void VList::appendRow(const ActivityRecord& r) {
  // The order here must match the headings in the constructor, since cells are placed by position.
  const std::string* cells[9] = {&r.time, &r.system, &r.ip,   &r.port,   &r.pool,
                                 &r.event, &r.user,  &r.phone, &r.comment};
  int row = rowCount();
  insertRow(row);
  for (int c = 0; c < 9; ++c) setItem(row, c, new QTableWidgetItem(q(*cells[c])));
  // The oldest row leaves from the top once the table exceeds its limit, so a long session does
  // not grow the widget without end.
  if (rowCount() > static_cast<int>(ActivityStore::kMaxRows)) removeRow(0);
}

void VList::AddEntry(ActivityRecord r) {
  // The store takes the record by move, yet the row is built from it afterwards, hence the copy.
  // When Add returns false, no row appears.
  ActivityRecord copy = r;
  if (!m_store.Add(std::move(r))) return;
  appendRow(copy);
  if (m_autoScroll) scrollToBottom();
}

void VList::SetFilter(const std::string& pool) {
  m_store.SetFilter(pool);
  // Painting is held back while the table is emptied and refilled, so it does not flicker or
  // repaint row by row. The filter is set first because Rows() supplies the new content.
  setUpdatesEnabled(false);
  setRowCount(0);
  for (const ActivityRecord& r : m_store.Rows()) appendRow(r);
  setUpdatesEnabled(true);
  if (m_autoScroll) scrollToBottom();
}

void VList::Clear() {
  m_store.Clear();
  setRowCount(0);
}

void VList::LoadTextLog(const std::string& path) {
  QFile f(q(path));
  // A log that cannot be opened leaves the list as it is.
  if (!f.open(QIODevice::ReadOnly)) return;
  // Only the newest entries can stay; a long log is not turned into rows first.
  std::deque<QByteArray> lines;
  while (!f.atEnd()) {
    // One read is limited to 64 KB, so a file without line breaks cannot be pulled in whole; a
    // longer line arrives in pieces, and each piece is taken as a line of its own.
    QByteArray line = f.readLine(64 * 1024);
    if (line.trimmed().isEmpty()) continue;
    lines.push_back(std::move(line));
    // The queue never holds more than kMaxStored lines after this step, so memory depends on that
    // limit and not on the file's length.
    if (lines.size() > ActivityStore::kMaxStored) lines.pop_front();
  }
  std::vector<ActivityRecord> records;
  records.reserve(lines.size());
  for (const QByteArray& l : lines)
    records.push_back(ParseLogLine(std::string_view(l.constData(), static_cast<size_t>(l.size()))));
  LoadRecords(records);
}

void VList::LoadRecords(const std::vector<ActivityRecord>& records) {
  // Skips the oldest surplus: with a limit of 3 and 5 records, loading starts at index 2. Entries
  // already in the list stay, as nothing is cleared here.
  size_t first = records.size() > ActivityStore::kMaxStored ? records.size() - ActivityStore::kMaxStored : 0;
  setUpdatesEnabled(false);
  for (size_t i = first; i < records.size(); ++i)
    if (m_store.Add(records[i])) appendRow(records[i]);
  setUpdatesEnabled(true);
  if (m_autoScroll) scrollToBottom();
}

// ---- StatusTab ----

StatusTab::StatusTab(double scaleX, QWidget* parent) : QWidget(parent) {
  m_poolBox = new QComboBox(this);
  m_poolBox->setMinimumWidth(static_cast<int>(180 * scaleX));
  m_poolBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  m_poolBox->setMaxVisibleItems(kMaxPools + 1);  // the drop-down shows every entry
  auto* poolLabel = labelFor("Modem &Pool:", m_poolBox, this);
  m_descLabel = new QLabel(this);
  m_descText = new QLabel(this);
  m_descText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_descText->setAccessibleDescription("Pool description");
  showData(m_descText, QString(), "Pool description");

  m_connections = new QTreeWidget(this);
  m_connections->setRootIsDecorated(false);
  m_connections->setUniformRowHeights(true);
  m_connections->setSelectionMode(QAbstractItemView::SingleSelection);
  m_connections->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_connections->setAllColumnsShowFocus(true);
  m_connections->setContextMenuPolicy(Qt::CustomContextMenu);
  m_connections->setHeaderLabels({"User", "System", "IP", "Port", "Pool", "Duration", "Bytes Sent",
                                  "Bytes Received"});
  const int widths[8] = {60, 60, 60, 60, 60, 65, 90, 90};
  const double f = scaleX * fontFactor(m_connections);
  for (int c = 0; c < 8; ++c) m_connections->setColumnWidth(c, static_cast<int>(widths[c] * f));
  m_connections->header()->setSectionsClickable(true);
  m_connections->header()->setSortIndicatorShown(true);
  showSortArrow();
  m_connections->setAccessibleDescription(
      "Clients connected now; the context menu closes the selected connection");
  auto* connLabel = labelFor("Active &Connections:", m_connections, this);

  m_reset = new QPushButton("&Reset", this);
  m_activity = new VList(this);
  auto* actLabel = labelFor("Activity &Log:", m_activity, this);
  m_enableLog = new QCheckBox("&Enable Log", this);
  m_enableLog->setChecked(true);
  m_autoScroll = new QCheckBox("A&uto Scroll", this);
  // Checked before the toggled signal is connected, so this first state does not reach the list
  // through it; the list's own starting value has to agree.
  m_autoScroll->setChecked(true);
  m_clearLog = new QPushButton("Clear Lo&g", this);
  m_viewDialed = new QPushButton("&View Dialed Log", this);

  auto* top = new QHBoxLayout;
  top->addWidget(poolLabel);
  top->addWidget(m_poolBox);
  top->addStretch(1);
  auto* desc = new QHBoxLayout;
  desc->addWidget(m_descLabel);
  desc->addWidget(m_descText, 1);
  auto* resetRow = new QHBoxLayout;
  resetRow->addWidget(actLabel);
  resetRow->addStretch(1);
  resetRow->addWidget(m_reset);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(m_enableLog);
  bottom->addWidget(m_autoScroll);
  bottom->addWidget(m_clearLog);
  bottom->addWidget(m_viewDialed);
  bottom->addStretch(1);
  auto* v = new QVBoxLayout(this);
  v->addLayout(top);
  v->addLayout(desc);
  v->addWidget(connLabel);
  v->addWidget(m_connections, 1);
  v->addLayout(resetRow);
  v->addWidget(m_activity, 3);
  v->addLayout(bottom);

  // The Tab key follows the layout from top to bottom; a new control has to be linked into this
  // chain at its place.
  setTabOrder(m_poolBox, m_connections);
  setTabOrder(m_connections, m_reset);
  setTabOrder(m_reset, m_activity);
  setTabOrder(m_activity, m_enableLog);
  setTabOrder(m_enableLog, m_autoScroll);
  setTabOrder(m_autoScroll, m_clearLog);
  setTabOrder(m_clearLog, m_viewDialed);

  // This also covers choices made by ChoosePool. Setting the index that is already current emits
  // no signal and so redoes nothing.
  connect(m_poolBox, &QComboBox::currentIndexChanged, this, [this] { applyChoice(); });
  connect(m_autoScroll, &QCheckBox::toggled, this, [this](bool on) { m_activity->SetAutoScroll(on); });
  connect(m_clearLog, &QPushButton::clicked, this, &StatusTab::clearLogRequested);
  connect(m_reset, &QPushButton::clicked, this, &StatusTab::resetRequested);
  connect(m_viewDialed, &QPushButton::clicked, this, &StatusTab::viewDialedLogRequested);
  connect(m_connections->header(), &QHeaderView::sectionClicked, this, &StatusTab::onHeaderClicked);
  connect(m_connections, &QWidget::customContextMenuRequested, this, &StatusTab::onContextMenu);
}

void StatusTab::SetPools(const std::vector<PoolChoice>& pools) {
  m_pools = pools;
  // Clearing and filling the box would emit index changes and run applyChoice on a half-filled
  // list. The signals are blocked and applyChoice is called once at the end, which also covers the
  // case where the index stays 0.
  QSignalBlocker block(m_poolBox);
  m_poolBox->clear();
  // The extra entry exists only with two or more pools, and shifts the pools by one: entry 0 is
  // the whole set, entry 1 is m_pools[0]. Code that turns an index into a pool has to allow for
  // this.
  if (pools.size() > 1) m_poolBox->addItem("All Pools");
  for (const PoolChoice& p : pools) m_poolBox->addItem(q(p.name));
  m_poolBox->setEnabled(pools.size() > 1);
  m_poolBox->setCurrentIndex(0);
  applyChoice();
}

void StatusTab::RefreshDescriptions(const std::vector<PoolChoice>& pools) {
  // With three pools, index 2 means pool 2, stored at position 1. With a single pool, index 0
  // becomes pool 1, stored at position 0.
  int index = ChosenIndex();
  // With one pool the box holds that pool alone: its first entry is pool 1.
  int pool = m_pools.size() > 1 ? index : index + 1;
  // The whole set has no description of its own, so the caption goes as well.
  if (m_pools.size() > 1 && index == 0) {
    m_descLabel->clear();
    showData(m_descText, QString(), "Pool description");
    return;
  }
  m_descLabel->setText("Description:");
  // The list comes from the caller and need not be as long as the one behind the box, so the
  // position is checked before use.
  if (pool >= 1 && static_cast<size_t>(pool) <= pools.size())
    showData(m_descText, q(pools[static_cast<size_t>(pool) - 1].description), "Pool description");
}

// An empty box reports -1; callers get 0 instead and need not handle a negative index.
int StatusTab::ChosenIndex() const { return std::max(0, m_poolBox->currentIndex()); }

void StatusTab::ChoosePool(int index) { m_poolBox->setCurrentIndex(index); }

void StatusTab::applyChoice() {
  if (m_pools.size() <= 1) {
    m_filter.clear();  // one pool: no filters
    // A single pool still gives its name to the log although the filter is empty, so the two
    // members can differ. With several pools they are equal, and both are empty for the whole set.
    m_logName = m_pools.empty() ? std::string() : m_pools[0].name;
  } else {
    int index = ChosenIndex();
    m_filter = index == 0 ? std::string() : m_pools[static_cast<size_t>(index) - 1].name;
    m_logName = m_filter;
  }
  RefreshDescriptions(m_pools);
  rebuildConnections();
  m_activity->SetFilter(m_filter);
}

void StatusTab::ShowConnections(const std::vector<Connection>& table) {
  // Copied so that a header click or a pool change can rebuild the rows from the same data.
  m_table = table;
  rebuildConnections();
}

void StatusTab::rebuildConnections() {
  // Position and selection are read before clear(), which deletes the items. With no current item
  // the position is -1 and nothing is selected again; the same holds when the new list is too
  // short, say row 4 of a list that now has three rows.
  int selected = m_connections->indexOfTopLevelItem(m_connections->currentItem());
  bool hadSelection = !m_connections->selectedItems().isEmpty();
  m_connections->setUpdatesEnabled(false);
  m_connections->clear();
  // One reading of the clock serves the whole list, so durations in different rows can be
  // compared.
  const int64_t now = FileTimeNow();
  QList<QTreeWidgetItem*> items;
  // The result holds positions in m_table, already filtered and sorted; the table itself keeps its
  // order.
  for (int i : OrderConnections(m_table, m_filter, m_sort)) {
    const Connection& c = m_table[static_cast<size_t>(i)];
    // The texts follow the header labels by position: bytes to the client stand under "Bytes
    // Sent", bytes to the port under "Bytes Received".
    auto* item = new QTreeWidgetItem(
        QStringList{q(c.user), q(c.system), q(c.ip), q(c.port), q(c.pool),
                    QString::fromStdString(FormatDuration(now, c.startTime)),
                    QString::number(c.bytesToClient), QString::number(c.bytesToPort)});
    // The id travels with the row as hidden data, because the row number changes with sorting and
    // filtering. SelectedConnection reads it back from the same column and role.
    item->setData(0, Qt::UserRole, static_cast<uint>(c.id));
    items << item;
  }
  // Added in one call, which is cheaper than inserting row by row; the tree owns the items from
  // here on.
  m_connections->addTopLevelItems(items);
  // The row selected before stays selected by its position.
  if (hadSelection && selected >= 0 && selected < items.size()) {
    m_connections->setCurrentItem(items[selected]);
    items[selected]->setSelected(true);
  }
  m_connections->setUpdatesEnabled(true);
}

void StatusTab::onHeaderClicked(int column) {
  // The sort state is updated first, since both the arrow and the rebuilt rows are taken from it.
  m_sort.Click(column);
  showSortArrow();
  rebuildConnections();
}

// The header flips its arrow on any click; it shows the order the list really has,
// also after a click on a column that does not sort.
void StatusTab::showSortArrow() {
  m_connections->header()->setSortIndicator(m_sort.column, m_sort.direction > 0 ? Qt::AscendingOrder
                                                                                 : Qt::DescendingOrder);
}

uint32_t StatusTab::SelectedConnection() const {
  QList<QTreeWidgetItem*> sel = m_connections->selectedItems();
  // Returns 0 for no selection, and onContextMenu treats 0 as nothing to close, so no menu opens
  // over an empty choice.
  if (sel.isEmpty()) return 0;
  return sel.front()->data(0, Qt::UserRole).toUInt();
}

void StatusTab::onContextMenu(const QPoint& at) {
  // Also without a tray: a Linux desktop has popup menus either way.
  if (SelectedConnection() == 0) return;
  QMenu menu(this);
  QAction* close = menu.addAction("Close Connection");
  // The position is relative to the viewport below the header, so it is mapped from there.
  // Dismissing the menu returns null, which does not match the action, and nothing is emitted.
  if (menu.exec(m_connections->viewport()->mapToGlobal(at)) == close)
    emit closeConnectionRequested(SelectedConnection());
}

void StatusTab::AddEvent(const EventFields& e) {
  // Events that arrive while logging is off are dropped, not held for later; ticking the box again
  // does not bring them back.
  if (!LogEnabled()) return;
  ActivityRecord r;
  // The time is the local clock when the event is handled here. The remaining fields are assigned
  // by name because the event's order differs from the columns: address first, then system, pool
  // and port.
  r.time = LocalTimeText();
  r.ip = e.f[0];
  r.system = e.f[1];
  r.pool = e.f[2];
  r.port = e.f[3];
  r.event = e.f[4];
  r.user = e.f[5];
  r.phone = e.f[6];
  r.comment = e.f[7];
  m_activity->AddEntry(std::move(r));
}

bool StatusTab::LogEnabled() const { return m_enableLog->isChecked(); }

// Empties only the list on screen and its store. The Clear Log button does not call this directly
// but emits clearLogRequested.
void StatusTab::ClearActivity() { m_activity->Clear(); }

}  // namespace quorin::monitor
