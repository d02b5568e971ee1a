#pragma once

#include <QByteArrayView>

#include <string>

namespace kelvara {

/// The line that carries `bytes` to the TLS worker, in the compact data form the worker reads
/// without its JSON parser (vehicle_tls/data_line_form.h), with its line feed.
std::string workerDataLine(QByteArrayView bytes);

} // namespace kelvara
