#include "connection/TcpipSocket.h"

#include <climits>
#include <netdb.h>
#include <sys/socket.h>
#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>
#include "system/StopPoint.h"

namespace tolm
{
  namespace
  {
    const int ConnectTimeoutMsec = 3000;
    // Bounded so that a peer that stops reading cannot hold disconnect() for ever.
    const int DisconnectTimeoutMsec = 1000;
    const size_t ClearBlock = 256;

    // Qt's own name lookup wants an application object; the system connects to the loopback
    // host, so addresses and "localhost" are taken directly and other names go to the
    // resolver of the system. An unknown name gives a null address.
    QHostAddress resolve(const char* host)
    {
      const QString name = QString::fromLocal8Bit(host ? host : "");
      QHostAddress address;
      if (address.setAddress(name)) {
        return address;
      }
      if (name.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
        return QHostAddress(QHostAddress::LocalHost);
      }
      if (!host || !*host) {
        return QHostAddress();
      }
      addrinfo hints = {};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        return QHostAddress();
      }
      QHostAddress first(found->ai_addr);
      for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          first = QHostAddress(a->ai_addr);
          break;
        }
      }
      ::freeaddrinfo(found);
      return first;
    }
  }

  struct TcpipSocket::pImpl
  {
    // Made by newQtSocket at each connect (or by the listener's accept); none before.
    std::unique_ptr<QTcpSocket> socket;
    long32 baudrate = 0;
    QByteArray what_text;
    // Why the last connect failed; the socket itself is reset after a failure.
    QString connect_failure;

    bool isOpen() const { return socket && socket->isOpen(); }
  };

  TcpipSocket::TcpipSocket() : pimpl(new pImpl)
  {
  }

  TcpipSocket::TcpipSocket(QTcpSocket* accepted) : pimpl(new pImpl)
  {
    pimpl->socket.reset(accepted);
  }

  QTcpSocket* TcpipSocket::newQtSocket()
  {
    QTcpSocket* socket = new QTcpSocket;
    // No thread affinity: no event dispatcher ever gets notifiers or timers of this socket,
    // so the blocking calls work, and the socket may be used and deleted, from any thread.
    socket->moveToThread(nullptr);
    return socket;
  }

  TcpipSocket::~TcpipSocket()
  {
    if (pimpl->socket) {
      // Hand the system what it takes of pending output; no event loop would carry the rest
      // out later, so the socket is then closed at once rather than left lingering.
      pimpl->socket->flush();
      pimpl->socket->abort();
    }
  }

  const char* TcpipSocket::what()
  {
    if (!pimpl->connect_failure.isEmpty()) {
      pimpl->what_text = pimpl->connect_failure.toLocal8Bit();
    } else if (pimpl->socket) {
      pimpl->what_text = pimpl->socket->errorString().toLocal8Bit();
    } else {
      pimpl->what_text = "Unknown error";
    }
    return pimpl->what_text.constData();
  }

  bool TcpipSocket::connect(const char* host, long32 port)
  {
    // A fresh socket each time: any previous link and its buffered bytes are dropped.
    if (pimpl->socket) {
      pimpl->socket->abort();
    }
    pimpl->socket.reset(newQtSocket());
    pimpl->connect_failure.clear();
    const QHostAddress address = resolve(host);
    if (address.isNull()) {
      pimpl->connect_failure = QStringLiteral("Host not found");
      return false;
    }
    pimpl->socket->connectToHost(address, static_cast<quint16>(port), QIODevice::ReadWrite);
    // Not in slices: Qt gives up a connect whose wait ends first. Bounded, and the loopback
    // host answers at once.
    pimpl->socket->waitForConnected(ConnectTimeoutMsec);
    if (pimpl->socket->state() != QAbstractSocket::ConnectedState) {
      // A late success must not turn up after we have reported failure.
      pimpl->connect_failure = pimpl->socket->errorString();
      if (pimpl->connect_failure.isEmpty()) {
        pimpl->connect_failure = QStringLiteral("Connection timed out");
      }
      pimpl->socket->abort();
      return false;
    }
    // Requests and replies are small and paced by the peer's answer: never hold one back.
    pimpl->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
  }

  void TcpipSocket::disconnect()
  {
    QTcpSocket* s = pimpl->socket.get();
    if (!s) {
      return;
    }
    s->disconnectFromHost();
    // Without an event loop pending output leaves only while we wait here.
    if (s->state() != QAbstractSocket::UnconnectedState) {
      s->waitForDisconnected(DisconnectTimeoutMsec);
    }
    if (s->state() != QAbstractSocket::UnconnectedState) {
      s->abort();
    }
  }

  bool TcpipSocket::setBaudrate(long32 baudrate)
  {
    pimpl->baudrate = baudrate;
    return true;
  }

  long32 TcpipSocket::baudrate()
  {
    return pimpl->baudrate;
  }

  bool TcpipSocket::isConnected()
  {
    // QAbstractSocket::isValid stays true on a socket whose connect failed or that was
    // aborted, so the state decides.
    return pimpl->socket && pimpl->socket->state() == QAbstractSocket::ConnectedState &&
           pimpl->socket->isValid();
  }

  int TcpipSocket::send(const char* data, size_t count)
  {
    if (!pimpl->isOpen()) {
      return -1;
    }
    if (count == 0) {
      return 0;
    }
    const qint64 n = pimpl->socket->write(data, static_cast<qint64>(count > INT_MAX ? INT_MAX : count));
    // Hand what the network takes now to it, without waiting for the rest.
    pimpl->socket->flush();
    return n < 0 ? -1 : static_cast<int>(n);
  }

  int TcpipSocket::receive(char* data, size_t count, int timeout_msec)
  {
    if (count == 0) {
      return 0;
    }
    if (!pimpl->isOpen()) {
      return -1;
    }
    if (count > INT_MAX) {
      count = INT_MAX;
    }
    QTcpSocket* s = pimpl->socket.get();
    size_t total = 0;
    for (;;) {
      const qint64 n = s->read(data + total, static_cast<qint64>(count - total));
      if (n < 0) {
        // Bytes already stored are not lost: they are reported, the -1 comes next time.
        return total > 0 ? static_cast<int>(total) : -1;
      }
      total += static_cast<size_t>(n);
      if (total >= count) {
        return static_cast<int>(total);
      }
      // In slices, each a stop point; a link that drops ends the wait at once.
      bool ready = false;
      (void)waitInSlices(timeout_msec, [s, &ready](int slice) {
        ready = s->waitForReadyRead(slice);
        return ready || s->state() != QAbstractSocket::ConnectedState;
      });
      if (!ready) {
        return static_cast<int>(total);
      }
    }
  }

  size_t TcpipSocket::size()
  {
    if (!pimpl->isOpen()) {
      return 0;
    }
    QTcpSocket* s = pimpl->socket.get();
    // Without an event loop Qt takes bytes from the system only while waiting; a wait of 0
    // takes what has already arrived, so the count covers every byte readable now.
    if (s->state() == QAbstractSocket::ConnectedState) {
      s->waitForReadyRead(0);
    }
    return static_cast<size_t>(s->bytesAvailable());
  }

  void TcpipSocket::flush()
  {
    if (pimpl->socket) {
      pimpl->socket->flush();
    }
  }

  void TcpipSocket::clear()
  {
    char buffer[ClearBlock];
    while (receive(buffer, ClearBlock, 0) == static_cast<int>(ClearBlock)) {
    }
  }

  void TcpipSocket::ungetc(char ch)
  {
    if (pimpl->isOpen()) {
      pimpl->socket->ungetChar(ch);
    }
  }
}
