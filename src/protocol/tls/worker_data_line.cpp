#include "protocol/tls/worker_data_line.h"

#include "platform/strict_base64.h"
#include "vehicle_tls/data_line_form.h"

namespace kelvara {

using vehicle_tls::kDataLineEnd;
using vehicle_tls::kDataLineStart;

std::string workerDataLine(QByteArrayView bytes) {
    std::string line;
    line.reserve(kDataLineStart.size() + static_cast<std::size_t>(bytes.size() + 2) / 3 * 4 + kDataLineEnd.size() + 1);
    line += kDataLineStart;
    line += encodeBase64(bytes);
    line += kDataLineEnd;
    line += '\n';
    return line;
}

} // namespace kelvara
