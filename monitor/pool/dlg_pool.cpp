// The pool properties dialog: edits one record of the main window's working table.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <cstring>

#include "common/config/settings_schema.h"
#include "common/platform/atomic_file.h"
#include "monitor/pool/pool_dialogs.h"

namespace quorin::monitor {
namespace {

// Edits one pool record in the caller's working table. The constructor loads the record into the
// controls, first preparing it when it has no name. The phone book and round robin boxes and the
// password dialog write to the record at once; the other controls are collected in accept(), which
// checks name and idle time before it stores anything. Access list, phone book and dial rules are
// edited elsewhere, requested by signals. Dial rules of a new pool go to a scratch file, which
// accept() copies to the pool's final name and done() then deletes.
QString q(std::string_view s) { return QString::fromLocal8Bit(s.data(), static_cast<int>(s.size())); }
std::string local(const QString& s) { return s.toLocal8Bit().toStdString(); }

// Credentials box index <-> stored Auth.
constexpr int kAuthOfIndex[3] = {0, 2, 3};
// A mode without an entry in the box also gives 0, so index 0 does not prove that the stored mode
// is "None". That is why accept() looks at m_authTouched before it writes.
int indexOfAuth(AuthMode mode) {
  return mode == AuthMode::kAccount ? 1 : mode == AuthMode::kPoolPassword ? 2 : 0;
}

// Returns true if the field was changed. The text is compared as cut to N - 1 bytes, the length
// that fits: with a 4-byte field holding "ABC", the text "ABCDE" is no change.
template <size_t N>
bool storeText(char (&field)[N], const std::string& text) {
  if (FieldView(field) == std::string_view(text).substr(0, N - 1)) return false;
  SetField(field, text);
  return true;
}

template <typename T>
bool storeValue(T& field, T value) {
  if (field == value) return false;
  field = value;
  return true;
}

// Takes ASCII capitals and digits alone, so accept() must convert to upper case first. The name
// becomes part of a file name, and this keeps out slashes, dots and spaces. An empty name would
// pass; accept() turns it away earlier.
bool nameIsValid(const std::string& name) {
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Replaces dest with a copy of source; nothing when source is missing or the same file.
void copyRules(const std::string& source, const std::string& dest) {
  // The usual case for an existing pool whose name was not changed.
  if (source == dest) return;
  std::ifstream in(source, std::ios::binary);
  if (!in) return;
  std::ostringstream bytes;
  // The whole source is in memory before dest is written. An empty source gives an empty dest.
  bytes << in.rdbuf();
  WriteFileAtomic(dest, bytes.str(), 0660);
}

}  // namespace

const char* CDlgPool::IdleWarning() {
  return "The 'Disconnect if Client is inactive' option should not be enabled if the Client "
         "applications are Fax, Dial-Up Networking or RAS services. Such services may cause "
         "unexpected behavior if a they can no longer communicate with the modem.";
}

// Resets the record to the defaults of a new pool; only the name survives.
void CDlgPool::PrepareNewPool(PoolRecord& r) {
  // A copy, not a view: the memset below wipes the bytes that a view would point to.
  std::string name(FieldView(r.Name));
  std::memset(&r, 0, sizeof r);
  SetField(r.Name, name);
  SetField(r.AccessSID, "AS-1-5-11");
  r.BlockDialOut = 1;
  // 128 is bit 0x80, which the dialog reads as "no phone book", so a new pool starts with that box
  // unchecked.
  r.VirtualPhoneBook = 128;
  r.RRAS = 1;
  for (int32_t& d : r.Sh) d = kAllHours;
}

// The dialog keeps a reference to working, which must outlive it. A record without a name is reset
// right here, not on OK, but stays nameless until accept() stores a name.
CDlgPool::CDlgPool(PoolTableCopy& working, int index, std::string dataFolder,
                   bool disableDialLogging, QWidget* parent)
    : QDialog(parent), m_t(working), m_index(index), m_dataFolder(std::move(dataFolder)),
      m_noDialLog(disableDialLogging) {
  setWindowTitle("Quorin Server - Pool Properties");
  m_name = new QLineEdit(this);
  m_name->setMaxLength(12);
  m_desc = new QLineEdit(this);
  m_desc->setMaxLength(35);
  m_auth = new QComboBox(this);
  m_auth->addItems({"None", "Require Authenticated User", "Require Pool Password"});
  m_auth->setMaxVisibleItems(6);
  m_authButton = new QPushButton("Change Login/Password", this);
  m_flowCheck = new QCheckBox("Default &Flow Control Method:", this);
  m_flow = new QComboBox(this);
  m_flow->addItems({"Hardware (RTS/CTS)", "Software (XOn/XOff)"});
  m_flow->setAccessibleName("Default Flow Control Method");
  m_roundRobin = new QCheckBox("Use &Round Robin", this);
  m_rras = new QCheckBox("Support RAS &sharing", this);
  m_idleCheck = new QCheckBox("Disconnect if Client is &inactive for", this);
  m_idle = new QLineEdit(this);
  m_idle->setMaxLength(5);
  m_idle->setAccessibleName("Inactive minutes");
  // Lets an empty text and values such as 0 through, so accept() still has to parse the number and
  // check its lower limit.
  m_idle->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), m_idle));
  m_idle->setFixedWidth(m_idle->fontMetrics().horizontalAdvance("000000") + 12);
  m_minutes = new QLabel("minutes", this);
  m_noDialIn = new QCheckBox("Block Dial&in from Clients", this);
  m_blockDialOut = new QCheckBox("Block Dial&out from Clients", this);
  m_allowed = new QPushButton("Allowed &numbers to Dialout", this);
  m_usePhoneBook = new QCheckBox("Use &Virtual Phone Book", this);
  m_phoneBook = new QPushButton("Configure Virtual &Phone Book", this);
  m_gather = new QComboBox(this);
  // In the order of GatherMode.
  m_gather->addItems({"Default (one character time)", "Off (send at once)", "Fixed pause",
                      "Whole frames (3.5 character gap)"});
  m_gather->setAccessibleName("Receive gathering");
  m_gatherMs = new QSpinBox(this);
  m_gatherMs->setRange(1, kMaxPoolGatherDelay);
  m_gatherMs->setSuffix(" ms");
  m_gatherMs->setAccessibleName("Gathering pause");
  // Not wrapped: a wrapped label needs more height at a narrow width than the dialog's
  // smallest size gives, and the rows below would be laid over each other.
  auto* gatherHelp = new QLabel(
      "Waits for the rest of a burst from the port before sending it to the client.\n"
      "Off suits latency-sensitive devices; whole frames suit Modbus RTU.", this);
  m_schedule = new CScheduleCtrl(this);
  m_selectAll = new QPushButton("Select &All", this);
  m_unselectAll = new QPushButton("&Unselect All", this);

  auto* form = new QGridLayout;
  auto* nameLabel = new QLabel("Pool &Name:", this);
  nameLabel->setBuddy(m_name);
  auto* descLabel = new QLabel("&Description:", this);
  descLabel->setBuddy(m_desc);
  auto* authLabel = new QLabel("&Credentials:", this);
  authLabel->setBuddy(m_auth);
  form->addWidget(nameLabel, 0, 0);
  form->addWidget(m_name, 0, 1);
  form->addWidget(descLabel, 1, 0);
  form->addWidget(m_desc, 1, 1, 1, 2);
  form->addWidget(authLabel, 2, 0);
  form->addWidget(m_auth, 2, 1);
  form->addWidget(m_authButton, 2, 2);
  form->addWidget(m_flowCheck, 3, 0);
  form->addWidget(m_flow, 3, 1);
  auto* idleRow = new QHBoxLayout;
  idleRow->addWidget(m_idleCheck);
  idleRow->addWidget(m_idle);
  idleRow->addWidget(m_minutes);
  idleRow->addStretch(1);
  auto* options = new QGridLayout;
  options->addWidget(m_roundRobin, 0, 0);
  options->addWidget(m_rras, 0, 1);
  options->addLayout(idleRow, 1, 0, 1, 2);
  options->addWidget(m_noDialIn, 2, 0);
  options->addWidget(m_blockDialOut, 3, 0);
  options->addWidget(m_allowed, 3, 1);
  options->addWidget(m_usePhoneBook, 4, 0);
  options->addWidget(m_phoneBook, 4, 1);
  auto* gatherLabel = new QLabel("Receive &gathering:", this);
  gatherLabel->setBuddy(m_gather);
  auto* gatherRow = new QHBoxLayout;
  gatherRow->addWidget(gatherLabel);
  gatherRow->addWidget(m_gather);
  gatherRow->addWidget(m_gatherMs);
  gatherRow->addStretch(1);
  options->addLayout(gatherRow, 5, 0, 1, 2);
  options->addWidget(gatherHelp, 6, 0, 1, 2);
  auto* scheduleGroup = new QGroupBox("Allowed Days/Time", this);
  auto* sv = new QVBoxLayout(scheduleGroup);
  sv->addWidget(m_schedule, 1);
  auto* sb = new QHBoxLayout;
  sb->addStretch(1);
  sb->addWidget(m_selectAll);
  sb->addWidget(m_unselectAll);
  sv->addLayout(sb);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addLayout(options);
  v->addWidget(scheduleGroup, 1);
  v->addWidget(buttons);

  // Opening: an unnamed record is a new pool, prepared at once.
  PoolRecord& r = rec();
  // Read once, before any name is stored: later steps rely on m_newPool to tell the scratch rules
  // file from a pool's own.
  m_newPool = r.Name[0] == '\0';
  if (!m_newPool) {
    m_name->setText(q(FieldView(r.Name)));
    m_desc->setText(q(FieldView(r.Desc)));
    m_noDialIn->setChecked(r.NoDialIn != 0);
    m_blockDialOut->setChecked(r.BlockDialOut != 0);
    m_idle->setText(QString::number(r.Idle));
    m_idleCheck->setChecked(r.Idle > 0);
    // The warning waits for showEvent(), so that it appears over the visible dialog and not before
    // it.
    m_warnOnShow = r.Idle > 0;
    // 0 and 1 are entries of the box and 2 means no default method. With 1 the box shows Software
    // and is enabled; with 2 it stays on the first entry and is disabled below.
    if (r.DefFlow < 2 && r.DefFlow >= 0) m_flow->setCurrentIndex(r.DefFlow);
    m_auth->setCurrentIndex(indexOfAuth(r.Auth.Mode()));
    m_rulesPath = m_dataFolder + "/" + std::string(FieldView(r.Name)) + "_dialrules.txt";
  } else {
    PrepareNewPool(r);
    // Just a suggestion: the idle box is unchecked for a new pool, and accept() stores 0 unless it
    // is checked.
    m_idle->setText("30");
    m_blockDialOut->setChecked(true);
    // No name before the underscore, so the scratch file can't coincide with the rules of a named
    // pool.
    m_rulesPath = m_dataFolder + "/_dialrules.txt";
  }
  // The bit is inverted: set means that no phone book is used.
  m_usePhoneBook->setChecked((r.VirtualPhoneBook & 0x80) == 0);
  m_phoneBook->setVisible(m_usePhoneBook->isChecked());
  m_roundRobin->setChecked(r.RoundRobin != 0);
  m_rras->setChecked(r.RRAS != 0);
  m_flowCheck->setChecked(r.DefFlow != 2);
  m_flow->setEnabled(m_flowCheck->isChecked());
  m_idle->setEnabled(m_idleCheck->isChecked());
  m_minutes->setEnabled(m_idleCheck->isChecked());
  const GatherMode gather = r.GatherDelay.Mode();
  m_gather->setCurrentIndex(static_cast<int>(gather));
  // 10 is a starting value for a pool without a fixed pause; accept() reads the spin box in fixed
  // mode alone.
  m_gatherMs->setValue(gather == GatherMode::kFixed ? r.GatherDelay.FixedMs() : 10);
  constexpr int kFixedIndex = static_cast<int>(GatherMode::kFixed);
  m_gatherMs->setEnabled(m_gather->currentIndex() == kFixedIndex);
  connect(m_gather, &QComboBox::currentIndexChanged, this,
          [this](int index) { m_gatherMs->setEnabled(index == kFixedIndex); });
  m_schedule->Model().Load(r.Sh);
  applyCredentials();
  // Disabled, not cleared: the boxes keep the values loaded above, and accept() writes the same
  // ones back.
  if (m_noDialLog) {
    m_noDialIn->setEnabled(false);
    m_blockDialOut->setEnabled(false);
  }
  refreshAllowedNumbers();

  // Connected after the controls are filled. Earlier, setting the phone book or round robin box
  // from the record would already have marked it as changed.
  connect(buttons, &QDialogButtonBox::accepted, this, &CDlgPool::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CDlgPool::reject);
  // activated comes from the user's choice, not from setCurrentIndex(), and also when the same
  // entry is picked again. So choosing "None" on purpose is told apart from "None" shown for a
  // mode the box lacks.
  connect(m_auth, &QComboBox::activated, this, [this] {
    m_authTouched = true;
    applyCredentials();
  });
  connect(m_authButton, &QPushButton::clicked, this, &CDlgPool::onCredentialsButton);
  connect(m_flowCheck, &QCheckBox::toggled, m_flow, &QWidget::setEnabled);
  // clicked, not toggled, so the warning follows a user's click and not a setChecked() from code.
  connect(m_idleCheck, &QCheckBox::clicked, this, [this](bool on) {
    m_idle->setEnabled(on);
    m_minutes->setEnabled(on);
    if (on) QMessageBox::warning(this, "Warning", IdleWarning());
  });
  connect(m_blockDialOut, &QCheckBox::toggled, this, &CDlgPool::refreshAllowedNumbers);
  connect(m_allowed, &QPushButton::clicked, this, &CDlgPool::onAllowedNumbers);
  connect(m_usePhoneBook, &QCheckBox::toggled, this, [this](bool on) {
    // Changes bit 0x80 and leaves the others: 0x81 becomes 0x01 when checked and 0x81 again when
    // unchecked, so the kind of phone book is remembered while it is off.
    if (on) rec().VirtualPhoneBook &= ~0x80;
    else rec().VirtualPhoneBook |= 0x80;
    m_phoneBook->setVisible(on);
    m_changed = true;
  });
  connect(m_phoneBook, &QPushButton::clicked, this, [this] { emit phoneBookRequested(m_index); });
  connect(m_roundRobin, &QCheckBox::toggled, this, [this](bool on) {
    rec().RoundRobin = on ? 1 : 0;
    m_changed = true;
  });
  connect(m_selectAll, &QPushButton::clicked, this, [this] {
    // Changes the grid's model, not the record, which gets the hours in accept(). The model does
    // not repaint the widget, hence the update().
    m_schedule->Model().SetAll(true);
    m_schedule->update();
  });
  connect(m_unselectAll, &QPushButton::clicked, this, [this] {
    m_schedule->Model().SetAll(false);
    m_schedule->update();
  });
  m_name->setFocus();
}

void CDlgPool::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (m_warnOnShow) {
    // Cleared before the box opens, so hiding and showing the dialog again does not repeat the
    // warning.
    m_warnOnShow = false;
    QMessageBox::warning(this, "Warning", IdleWarning());
  }
}

// Index 1 edits the access list, index 2 the pool password, index 0 has nothing to edit.
// onCredentialsButton() branches on the same indexes, so change both together.
void CDlgPool::applyCredentials() {
  int i = m_auth->currentIndex();
  m_authButton->setVisible(i != 0);
  m_authButton->setText(i == 1 ? "Edit &Access List" : "Change Pool &Password");
}

// The list of allowed numbers matters as an exception to blocked dial-out, so its button goes away
// when the block is off, and also when dial logging is disabled.
void CDlgPool::refreshAllowedNumbers() {
  m_allowed->setVisible(m_blockDialOut->isChecked() && !m_noDialLog);
}

void CDlgPool::onCredentialsButton() {
  // Set before the signal: a directly connected slot may save everything and call ResetChanged(),
  // and setting the flag afterwards would undo that.
  m_changed = true;
  if (m_auth->currentIndex() == 1) {
    emit accessListRequested(m_index);
  } else if (m_auth->currentIndex() == 2) {
    PoolRecord& r = rec();
    CDlgLoginPsw dlg(true, q(FieldView(r.Login)), q(FieldView(r.Psw)), this);
    if (dlg.exec() == QDialog::Accepted) {
      // The password-only form returns an empty login, so this clears the login field. Both fields
      // are written now and stay even if the pool dialog is cancelled.
      SetField(r.Login, local(dlg.Login()));
      SetField(r.Psw, local(dlg.Password()));
    }
  }
}

void CDlgPool::onAllowedNumbers() {
  if (m_newPool) {
    ::unlink(m_rulesPath.c_str());
    // O_EXCL makes the open fail if a file is still there after the unlink, so the two bytes below
    // always start a new file.
    int fd = ::open(m_rulesPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    bool ok = fd >= 0 && ::write(fd, "*\n", 2) == 2;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      QMessageBox::warning(this, QString(), "Error: Could not create DialRules file.");
      return;
    }
  }
  // Reached only with a rules file in place for a new pool. accept() uses the flag to decide
  // whether a new pool's scratch file is to be copied.
  m_rulesOpened = true;
  emit dialRulesRequested(q(m_rulesPath));
}

// Runs every check before the first store, so a rejected entry leaves the dialog open and the
// record without a half-applied set of values.
void CDlgPool::accept() {
  std::string name = local(m_name->text());
  if (name.empty()) {
    QMessageBox::warning(this, QString(), "Please specify pool name");
    return;
  }
  // "line1" becomes "LINE1" before the comparisons, so names differing only in ASCII case count as
  // duplicates. Other characters stay and fail nameIsValid().
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int n = 1; n <= kMaxPools; ++n) {
    // Records are numbered from 1. The pool's own record is skipped, or keeping its name would be
    // reported as a duplicate, and so are unused slots.
    if (n == m_index || m_t.rec[n].Name[0] == '\0') continue;
    if (FieldView(m_t.rec[n].Name) == name) {
      QMessageBox::warning(this, QString(),
                           QString("Pool \"%1\" already exists!").arg(q(FieldView(m_t.rec[n].Name))));
      return;
    }
  }
  if (!nameIsValid(name)) {
    QMessageBox::warning(this, QString(), "Invalid pool name!");
    return;
  }
  int idle = 0;
  if (m_idleCheck->isChecked()) {
    bool ok = false;
    idle = m_idle->text().toInt(&ok, 10);
    // Empty text makes ok false; 0 and 1 parse but are refused, so the smallest limit is 2
    // minutes. An unchecked box skips this and stores 0.
    if (!ok || idle < 2) {
      QMessageBox::warning(this, "Quorin Server", "Invalid inactive value!");
      return;
    }
  }
  PoolRecord& r = rec();
  bool changed = false;
  // |= always evaluates its right side, so each store runs even after an earlier one has reported
  // a change; || would skip them.
  changed |= storeText(r.Name, name);
  changed |= storeText(r.Desc, local(m_desc->text()));
  changed |= storeValue<uint8_t>(r.NoDialIn, m_noDialIn->isChecked() ? 1 : 0);
  changed |= storeValue<uint8_t>(r.BlockDialOut, m_blockDialOut->isChecked() ? 1 : 0);
  changed |= storeValue<int32_t>(r.Idle, idle);
  // A mode the box does not offer (login and password) stays unless an entry was picked.
  if (m_authTouched) changed |= storeValue(r.Auth, PoolAuth(kAuthOfIndex[m_auth->currentIndex()]));
  int32_t days[7];
  m_schedule->Model().Store(days);
  for (int d = 0; d < 7; ++d) changed |= storeValue<int32_t>(r.Sh[d], days[d]);
  changed |= storeValue<int32_t>(r.RRAS, m_rras->isChecked() ? 1 : 0);
  GatherSetting gathering = GatherSetting::ByRule();
  // Casts the index straight to GatherMode, so the entries must stay in that order. ByRule is the
  // starting value and needs no assignment.
  switch (static_cast<GatherMode>(m_gather->currentIndex())) {
    case GatherMode::kByRule: break;
    case GatherMode::kOff: gathering = GatherSetting::Off(); break;
    case GatherMode::kFixed: gathering = GatherSetting::FromKeyValue(m_gatherMs->value()); break;
    case GatherMode::kFrame: gathering = GatherSetting::Frame(); break;
  }
  changed |= storeValue(r.GatherDelay, gathering);
  changed |= storeValue<int32_t>(r.DefFlow, m_flowCheck->isChecked() ? m_flow->currentIndex() : 2);
  // Adds to the flag instead of replacing it, since controls that act at once may have set it
  // already.
  m_changed |= changed;
  // A new pool takes only rules typed in this dialog; an existing one keeps its own.
  if (!m_newPool || m_rulesOpened) copyRules(m_rulesPath, m_dataFolder + "/" + name + "_dialrules.txt");
  // Comes after copyRules() because it leads to done(), which deletes a new pool's scratch file.
  QDialog::accept();
}

// Reached by OK and Cancel alike, so the scratch file is removed either way. An existing pool's
// rules file is not touched.
void CDlgPool::done(int r) {
  // The scratch file of a new pool must not be there for the next new pool.
  if (m_newPool) ::unlink(m_rulesPath.c_str());
  QDialog::done(r);
}

}  // namespace quorin::monitor
