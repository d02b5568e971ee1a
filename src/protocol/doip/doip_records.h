#pragma once

#include "core/json.h"

#include <QByteArray>

#include <optional>
#include <string>

namespace kelvara {

/// The result of one UDS request. A negative answer is a result, not a failure.
struct DoipUdsResult {
    bool positive{false};
    QByteArray data{};         ///< bytes after the expected positive prefix; empty when negative
    QByteArray fullResponse{}; ///< the whole UDS response
    std::optional<int> nrc{};  ///< negative response code; none when positive
    int pendingCount{0};       ///< response-pending answers (0x78) before the final one
};

/// The result of one ReadDataByIdentifier.
struct DoipReadResult {
    int targetAddress{0};
    int did{0};
    bool positive{false};
    QByteArray data{};
    QByteArray fullResponse{};
    std::optional<int> nrc{};
    int pendingCount{0};

    static DoipReadResult from(int targetAddress, int did, const DoipUdsResult& result);
    Json toJson() const;
};

/// One vehicle identification response.
struct DoipVehicle {
    std::string ip{};
    int port{0};
    std::string vin{}; ///< "" unless the response carried a valid VIN
    int logicalAddress{0};
    std::string eid{};
    std::string gid{};
    int protocolVersion{0};
    QByteArray raw{};
    int furtherAction{0};

    Json toJson() const;
};

} // namespace kelvara
