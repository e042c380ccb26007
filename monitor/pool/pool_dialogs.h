#pragma once
// The pool properties dialog, its password dialog and the schedule grid. The grid's
// cells and mouse/keyboard states live in ScheduleModel, which needs no display.
#include <QDialog>
#include <QElapsedTimer>
#include <QRect>
#include <QWidget>
#include <array>
#include <cstdint>
#include <string>

#include "monitor/model/model.h"

class QCheckBox;
class QComboBox;
class QSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorin::monitor {

// ---- schedule grid ----

class ScheduleModel {
 public:
  static constexpr int kDays = 7;    // Sunday first
  static constexpr int kHours = 24;
  enum class Mode { kIdle, kHourHeader, kDayHeader, kDragSet, kDragClear };
  enum class Zone { kNone, kHourHeader, kDayHeader, kCell };
  struct Hit {
    Zone zone = Zone::kNone;
    int day = -1;   // 0..6 for a day header or a cell
    int hour = -1;  // 0..23 for an hour header or a cell
  };
  struct Rect {  // cells [left, right) x [top, bottom): columns are hours, rows days
    int left = 0, top = 0, right = 0, bottom = 0;
  };

  bool Cell(int day, int hour) const { return m_cells[day * kHours + hour] != 0; }
  void SetCell(int day, int hour, bool on) { m_cells[day * kHours + hour] = on; }
  void SetAll(bool on);
  // Day values as stored: bit h of day d = cell (d, h); bits 24..31 zero.
  void Load(const int32_t (&days)[7]);
  void Store(int32_t (&days)[7]) const;

  // Left button down/move/up at a hit; Cancel drops a pending action unapplied.
  void Press(const Hit& h);
  void Move(const Hit& h);
  void Release();
  void Cancel();

  // Keyboard cursor: arrows move it (clamped), Toggle flips its cell.
  void MoveCursor(int dDay, int dHour);
  void ToggleCursor() { SetCell(m_curDay, m_curHour, !Cell(m_curDay, m_curHour)); }
  int CursorDay() const { return m_curDay; }
  int CursorHour() const { return m_curHour; }
  void SetCursor(int day, int hour);

  Mode CurrentMode() const { return m_mode; }
  int PressedHour() const { return m_pressedHour; }
  int PressedDay() const { return m_pressedDay; }
  Rect Selection() const { return m_sel; }
  bool InSelection(int day, int hour) const;

 private:
  std::array<uint8_t, kDays * kHours> m_cells{};
  Mode m_mode = Mode::kIdle;
  int m_pressedHour = -1, m_pressedDay = -1;
  Hit m_start;
  Rect m_sel;
  int m_curDay = 0, m_curHour = 0;
};

// Pixel layout of the grid in a w x h client area: one header row, seven day rows,
// a day-label column and 24 hour columns.
struct ScheduleGeometry {
  int width = 0, height = 0;
  int labelWidth = 26;  // the day-label column, wider for large fonts
  int RowHeight() const { return (height - 4) / 8; }
  int ColumnWidth() const { return (width - labelWidth - 2) / 24; }
  ScheduleModel::Hit HitAt(int x, int y) const;
  // While dragging the pointer may leave the cell area; this clamps it to a cell.
  ScheduleModel::Hit ClampedCellAt(int x, int y) const;
  QRect CellRect(int day, int hour) const;
  QRect HourHeaderRect(int hour) const;
  QRect DayHeaderRect(int day) const;  // day -1: the blank corner
};

class CScheduleCtrl : public QWidget {
  Q_OBJECT
 public:
  explicit CScheduleCtrl(QWidget* parent = nullptr);
  ScheduleModel& Model() { return m_model; }
  const ScheduleModel& Model() const { return m_model; }
  ScheduleGeometry Geometry() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Text for screen readers: "Wednesday 09:00, allowed".
  QString CellText(int day, int hour) const;
  // A cell's own name: "Monday 09:00".
  static QString CellName(int day, int hour);
  // Tells assistive technology that a cell changed, and that it has the keyboard
  // cursor when focused is set. Nothing while no screen reader listens.
  void NotifyCell(int day, int hour, bool focused);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void announceCursor();
  ScheduleModel m_model;
  bool m_dragging = false;
  QPoint m_startPoint, m_endPoint;
  QElapsedTimer m_lastPress;
  ScheduleModel::Hit m_lastHit;
};

// Each grid cell is its own accessible child ("Monday 09:00", checkable, checked
// when allowed, a toggle action); installed once per process by the first grid.
void InstallScheduleAccessibility();

// ---- login / password ----

class CDlgLoginPsw : public QDialog {
  Q_OBJECT
 public:
  CDlgLoginPsw(bool passwordOnly, const QString& login, const QString& password,
               QWidget* parent = nullptr);
  QString Login() const { return m_result.login; }
  QString Password() const { return m_result.password; }
  QLineEdit* LoginEdit() const { return m_login; }
  QLineEdit* PasswordEdit() const { return m_psw; }
  QLineEdit* ConfirmEdit() const { return m_confirm; }

 public slots:
  void accept() override;

 private:
  bool m_passwordOnly;
  QLineEdit *m_login, *m_psw, *m_confirm;
  struct {
    QString login, password;
  } m_result;
};

// ---- pool properties ----

// Edits record `index` of the working table in place. Some controls act at once
// (Cancel keeps them); the rest is stored on OK after its checks.
class CDlgPool : public QDialog {
  Q_OBJECT
 public:
  CDlgPool(PoolTableCopy& working, int index, std::string dataFolder,
           bool disableDialLogging, QWidget* parent = nullptr);
  // Prepares the record of a new pool: all hours, dial-out blocked, authenticated users.
  static void PrepareNewPool(PoolRecord& r);
  // The message the idle box shows when it becomes checked.
  static const char* IdleWarning();

  QLineEdit* NameEdit() const { return m_name; }
  QLineEdit* DescEdit() const { return m_desc; }
  QComboBox* Credentials() const { return m_auth; }
  QPushButton* CredentialsButton() const { return m_authButton; }
  QCheckBox* FlowCheck() const { return m_flowCheck; }
  QComboBox* FlowBox() const { return m_flow; }
  QCheckBox* RoundRobin() const { return m_roundRobin; }
  QCheckBox* RasSharing() const { return m_rras; }
  // Receive gathering, one entry per GatherMode: the line's own rule, off, a fixed
  // pause of GatherMs, whole frames.
  QComboBox* GatherBox() const { return m_gather; }
  QSpinBox* GatherMs() const { return m_gatherMs; }
  QCheckBox* IdleCheck() const { return m_idleCheck; }
  QLineEdit* IdleEdit() const { return m_idle; }
  QCheckBox* NoDialIn() const { return m_noDialIn; }
  QCheckBox* BlockDialOut() const { return m_blockDialOut; }
  QPushButton* AllowedNumbers() const { return m_allowed; }
  QCheckBox* UsePhoneBook() const { return m_usePhoneBook; }
  QPushButton* ConfigurePhoneBook() const { return m_phoneBook; }
  CScheduleCtrl* Schedule() const { return m_schedule; }
  QPushButton* SelectAll() const { return m_selectAll; }
  QPushButton* UnselectAll() const { return m_unselectAll; }
  std::string DialRulesPath() const { return m_rulesPath; }
  // True once anything of the record changed, also by the controls that act at once.
  bool Changed() const { return m_changed; }
  // Everything was just saved elsewhere (the access list editor's OK).
  void ResetChanged() { m_changed = false; }

 signals:
  // The editors that open from here; whoever owns them connects.
  void accessListRequested(int index);
  void phoneBookRequested(int index);
  void dialRulesRequested(const QString& path);

 public slots:
  void accept() override;
  void done(int r) override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void applyCredentials();
  void refreshAllowedNumbers();
  void onCredentialsButton();
  void onAllowedNumbers();
  PoolRecord& rec() { return m_t.rec[m_index]; }

  PoolTableCopy& m_t;
  int m_index;
  bool m_changed = false;
  std::string m_dataFolder, m_rulesPath;
  bool m_noDialLog;
  bool m_newPool;
  bool m_rulesOpened = false;  // the rules editor ran in this dialog
  bool m_authTouched = false;
  bool m_warnOnShow = false;

  QLineEdit *m_name, *m_desc, *m_idle;
  QComboBox *m_auth, *m_flow, *m_gather;
  QSpinBox* m_gatherMs;
  QPushButton *m_authButton, *m_allowed, *m_phoneBook, *m_selectAll, *m_unselectAll;
  QCheckBox *m_flowCheck, *m_roundRobin, *m_rras, *m_idleCheck, *m_noDialIn, *m_blockDialOut,
      *m_usePhoneBook;
  QLabel* m_minutes;
  CScheduleCtrl* m_schedule;
};

}  // namespace quorin::monitor
