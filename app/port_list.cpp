#include "app/port_list.h"

#include <QDir>
#include <QString>
#include <QtGlobal>

namespace pkgflash::app {

namespace {
constexpr int kComPortCount = 32;
}

QStringList PortListItems() {
  QStringList items;
  for (int n = 1; n <= kComPortCount; ++n) items << QStringLiteral("COM%1").arg(n);
#ifdef Q_OS_LINUX
  // Device nodes are neither files nor folders to QDir: only QDir::System lists them.
  const QDir dev(QStringLiteral("/dev"));
  const QStringList devices = dev.entryList({QStringLiteral("ttyUSB*"), QStringLiteral("ttyACM*")},
                                            QDir::System, QDir::Name);
  for (const QString& name : devices) items << dev.absoluteFilePath(name);
#endif
  return items;
}

}  // namespace pkgflash::app
