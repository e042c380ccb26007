// The monitor against a running server: a virtual modem as COM1, a client on
// loopback, the monitor (offscreen) showing the connection from the server's
// board and ending it with "Close Connection", and turning TLS on from its page.
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSslSocket>
#include <QCheckBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <fstream>
#include <sys/mman.h>
#include <unistd.h>

#include "monitor/mainwindow/main_window.h"
#include "monitor/tls/tls_page.h"

using namespace quorin;
using namespace quorin::monitor;

namespace quorin {
namespace {

constexpr int kPatience = 15000;  // upper bound of every wait; a passing run never comes near it

// Listening on port 0 lets the kernel pick an unused port. The socket closes when s goes out of
// scope, so the number returned is free for the server to bind.
int freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

}  // namespace
}  // namespace quorin

// Both tests share one modem and one server process, started in initTestCase. Qt Test runs the
// slots in the order they are declared, and the TLS test has to stay last: it changes the server's
// settings, after which the plain socket of the connection test would no longer fit.
class MonitorE2E : public QObject {
  Q_OBJECT
  QTemporaryDir m_root;
  QProcess m_modem, m_server;
  int m_port = 0;

 private slots:
  void initTestCase() {
    const QString bin = QCoreApplication::applicationDirPath();
    const QString data = m_root.path();
    // The modem must be up first, because its first output line is the path of its pty and the
    // server's port map is built from that path.
    m_modem.start(bin + "/quorin-vmodem", {});
    QVERIFY(m_modem.waitForStarted(kPatience));
    QVERIFY(m_modem.waitForReadyRead(kPatience));
    const QString pty = QString::fromLocal8Bit(m_modem.readLine()).trimmed();
    QVERIFY(pty.startsWith("/dev/"));
    m_port = freePort();
    // Both files have to exist before the server starts. This one ties the pty to the name COM1,
    // and the pool in Server.ini then refers to the port by that name alone.
    std::ofstream(data.toStdString() + "/ComPorts.ini") << "[SERIALCOMM]\n" << pty.toStdString() << "=COM1\n";
    std::ofstream(data.toStdString() + "/Server.ini")
        << "[TCPIP]\nIPPortNumber=" << m_port << "\n[LOG]\nPath=" << data.toStdString()
        << "/logs\n[Pool1]\nName=MODEMS\nIdle=0\nDefFlow=2\n1=COM1\n";

    // The process id keeps parallel runs from sharing one board. The variables are set in this
    // process first, so the environment copied for the server below carries them and the monitor,
    // which runs in this process, sees the same values.
    const QByteArray board = "/quorin-mon-e2e-" + QByteArray::number(::getpid());
    qputenv("QUORIN_DATA_DIR", data.toLocal8Bit());
    qputenv("QUORIN_BOARD_NAME", board);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    m_server.setProcessEnvironment(env);
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start(bin + "/QuorinSvc", {});
    QVERIFY(m_server.waitForStarted(kPatience));
  }

  void cleanupTestCase() {
    // The server goes first, so its serial port still exists while it shuts down. A process that
    // ignores the polite request for 15 seconds is killed.
    for (QProcess* p : {&m_server, &m_modem}) {
      p->terminate();
      if (!p->waitForFinished(kPatience)) p->kill();
    }
    ::shm_unlink(qgetenv("QUORIN_BOARD_NAME").constData());  // the server leaves its board behind
  }

  void connectionShowsAndCloses() {
    MonitorEnv env;
    env.settingsPath = m_root.path().toStdString() + "/Server.ini";
    env.dataFolder = m_root.path().toStdString();
    env.programFolder = QCoreApplication::applicationDirPath().toStdString();
    env.board = OpenServerBoard();
    env.shell = true;
    MainWindow window(std::move(env));
    QTreeWidget* list = window.Status()->ConnectionList();

    QTcpSocket client;
    // The server may not be listening yet, so a refused connection is retried, at most 15000 / 50
    // = 300 times. The abort returns the socket to its unconnected state, without which
    // connectToHost would not start a new attempt.
    for (int i = 0; i < kPatience / 50 && client.state() != QAbstractSocket::ConnectedState; ++i) {
      client.abort();
      client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_port));
      client.waitForConnected(50);
      if (client.state() != QAbstractSocket::ConnectedState) QTest::qWait(50);
    }
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);

    // The server publishes its list every second; the monitor reads every 250 ms.
    QTRY_VERIFY_WITH_TIMEOUT(list->topLevelItemCount() == 1 && list->topLevelItem(0)->text(3) == "COM1",
                             kPatience);
    QTreeWidgetItem* row = list->topLevelItem(0);
    QVERIFY(row->text(2).contains("127.0.0.1"));
    QCOMPARE(row->text(4), QString("MODEMS"));

    list->setCurrentItem(row);
    // The timer is queued before the menu is requested because an open menu runs its own event
    // loop and holds up the emit. The timer fires inside that loop, Down selects the first entry
    // and Return triggers it.
    QTimer::singleShot(0, [] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
      }
    });
    emit list->customContextMenuRequested(list->visualItemRect(row).center());
    // The server ends the connection: the client sees the close.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, kPatience);
    QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 0, kPatience);
  }

  // Requiring TLS on the SSL Encryption page: after the reload the server speaks TLS.
  void tlsPageTurnsEncryptionOn() {
    MonitorEnv env;
    env.settingsPath = m_root.path().toStdString() + "/Server.ini";
    env.dataFolder = m_root.path().toStdString();
    env.programFolder = QCoreApplication::applicationDirPath().toStdString();
    env.shell = true;
    MainWindow window(std::move(env));
    window.Tls()->UseSsl()->click();
    QVERIFY(window.Tls()->Apply());

    bool encrypted = false;
    // Until the server has taken over the new settings the handshake fails, so up to 15 attempts
    // are made, each with a fresh socket. The certificate is not verified, as only the encryption
    // and its protocol version matter here.
    for (int i = 0; i < kPatience / 1000 && !encrypted; ++i) {
      QSslSocket client;
      client.setPeerVerifyMode(QSslSocket::VerifyNone);
      client.connectToHostEncrypted("127.0.0.1", static_cast<quint16>(m_port));
      encrypted = client.waitForEncrypted(1000);
      if (encrypted) QCOMPARE(client.sessionProtocol(), QSsl::TlsV1_3);
      client.abort();
      if (!encrypted) QTest::qWait(250);
    }
    QVERIFY(encrypted);
  }
};

int main(int argc, char** argv) {
  // The platform plugin is chosen in the QApplication constructor, so this must come before it.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  MonitorE2E t;
  return QTest::qExec(&t, argc, argv);
}

#include "e2e_test.moc"
