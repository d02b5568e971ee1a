#include "protocol/doip/vehicle_socket.h"

#include <QAbstractSocket>
#include <QNetworkProxy>

namespace kelvara {

void bypassProxy(QAbstractSocket& socket) {
    socket.setProxy(QNetworkProxy::NoProxy);
}

} // namespace kelvara
