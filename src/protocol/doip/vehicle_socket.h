#pragma once

class QAbstractSocket;

namespace kelvara {

/// Makes `socket` connect straight to the vehicle. A proxy configured for the application or
/// the system serves the company's services, never the car: vehicle traffic sent to it would
/// leave the workshop link, and asking the resolver costs time on every connection.
void bypassProxy(QAbstractSocket& socket);

} // namespace kelvara
