#include "connection/TcpListener.h"

#include <deque>
#include <string>
#include <unistd.h>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include "connection/TcpipSocket.h"
#include "system/StopPoint.h"

namespace tolm
{
  namespace
  {
    // Keeps the descriptors of accepted connections instead of making sockets on the server's
    // thread: the socket is made later by the thread that calls accept, with no parent, so it
    // outlives the server and belongs to the thread that uses it.
    class DescriptorServer : public QTcpServer
    {
    public:
      ~DescriptorServer() override { dropPending(); }

      bool hasDescriptor() const { return !pending.empty(); }

      qintptr takeDescriptor()
      {
        const qintptr fd = pending.front();
        pending.pop_front();
        return fd;
      }

      void dropPending()
      {
        for (qintptr fd : pending) {
          ::close(static_cast<int>(fd));
        }
        pending.clear();
      }

    protected:
      void incomingConnection(qintptr descriptor) override { pending.push_back(descriptor); }

    private:
      std::deque<qintptr> pending;
    };
  }

  struct TcpListener::pImpl
  {
    const std::string error_text = "no error.";
    const std::string info_text = "unknown";
    DescriptorServer server;
  };

  TcpListener::TcpListener() : pimpl(new pImpl)
  {
    // As for sockets: no thread affinity, so no event loop of the creating thread accepts
    // behind the back of the thread that calls accept().
    pimpl->server.moveToThread(nullptr);
  }

  TcpListener::~TcpListener()
  {
  }

  bool TcpListener::listen(unsigned short port)
  {
    if (pimpl->server.isListening()) {
      return false;
    }
    if (!pimpl->server.listen(QHostAddress(QHostAddress::LocalHost), port)) {
      return false;
    }
    // Accepting happens only inside accept(), on whichever thread calls it.
    pimpl->server.pauseAccepting();
    return true;
  }

  void TcpListener::close()
  {
    pimpl->server.close();
    pimpl->server.dropPending();
  }

  unsigned short TcpListener::port() const
  {
    return pimpl->server.isListening() ? pimpl->server.serverPort() : 0;
  }

  TcpipSocket* TcpListener::accept(int timeout_msec)
  {
    DescriptorServer& server = pimpl->server;
    if (!server.hasDescriptor()) {
      if (!server.isListening()) {
        return nullptr;
      }
      bool timed_out = false;
      bool came = false;
      (void)waitInSlices(timeout_msec, [&](int slice) {
        came = server.waitForNewConnection(slice, &timed_out);
        return came || !timed_out;
      });
      if (!came || !server.hasDescriptor()) {
        return nullptr;
      }
    }
    const qintptr fd = server.takeDescriptor();
    QTcpSocket* socket = TcpipSocket::newQtSocket();
    if (!socket->setSocketDescriptor(fd)) {
      delete socket;
      ::close(static_cast<int>(fd));
      return nullptr;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return new TcpipSocket(socket);
  }

  const char* TcpListener::what() const
  {
    return pimpl->error_text.c_str();
  }

  const char* TcpListener::info() const
  {
    return pimpl->info_text.c_str();
  }
}
