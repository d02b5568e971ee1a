#pragma once

#include "core/json.h"
#include "core/log_sink.h"
#include "core/utc_time.h"
#include "protocol/doip/doip_connection_options.h"
#include "protocol/doip/doip_records.h"
#include "models/diagnostic_profile.h"
#include "brands/response_record.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

class DoipClient;

/// What the test controller lends the run steps of a brand: the scan log and the state the user
/// sees, the capture, and the vehicle connection of the running test. Everything is called on the
/// event loop while the run that made the brand's readout is alive.
class ReadoutHost {
public:
    virtual ~ReadoutHost() = default;

    virtual void log(std::string_view line) = 0;
    virtual LogSink logSink() = 0;
    /// A status text; shown with the next `notify`.
    virtual void setStatus(std::string status) = 0;
    virtual void notify() = 0;
    virtual void addWarning(std::string text) = 0;
    virtual void addObservation(Json observation) = 0;
    virtual void setAuthorizing(bool authorizing) = 0;
    virtual bool isCancelled() const = 0;
    virtual UtcTime now() const = 0;

    // Journal storage failures never end the run: the writes below record them as the storage
    // error with one "Could not save" warning and go on.

    /// Keeps a response record of the run and journals it as `event`; its index in the responses.
    virtual std::size_t keepResponse(Json record, std::string_view event) = 0;
    virtual Json& response(std::size_t index) = 0;
    virtual const Json& responses() const = 0;
    /// False when the event could not be saved.
    virtual bool journalEvent(std::string_view event, Json data) = 0;
    virtual std::string testId() const = 0;
    /// The storage error of a failure to save something of the run, in the brand's own words.
    virtual void storageFailed(std::string text) = 0;
    [[nodiscard]] virtual QCoro::Task<> checkpoint() = 0;
    /// The brand's final decoding: kept as such, and its fields replace the decoded values.
    virtual void publishFinalDecoding(Json finalDecoding, const Json& fields) = 0;

    /// The VIN the operator entered for the run; empty when the vehicle is to tell it.
    virtual const std::string& operatorVin() const = 0;
    /// The options the run connects with (its vehicle certificate pin included).
    virtual const DoipConnectionOptions& connectionOptions() const = 0;
    /// The run's current connection.
    virtual std::shared_ptr<DoipClient> client() const = 0;
    virtual void setClient(std::shared_ptr<DoipClient> client) = 0;
    /// A new connection of the run, with the controller's retries, checked against `vin`.
    [[nodiscard]] virtual QCoro::Task<std::shared_ptr<DoipClient>> reconnect(std::string vin) = 0;
    /// A client of its own for `options`, logging to the scan log.
    virtual std::shared_ptr<DoipClient> makeClient(const DoipConnectionOptions& options) = 0;
    /// A UDP vehicle identification that the run's stop request ends.
    [[nodiscard]] virtual QCoro::Task<std::vector<DoipVehicle>> discover(std::vector<std::string> targets,
                                                                         std::string sourceIp, int port,
                                                                         int protocolVersion, DoipSeconds timeout) = 0;
};

/// The run steps of one brand in the controller's read loop: what to do with each reply, after
/// the reads, and at the end. One readout serves one run.
class BrandReadout {
public:
    /// Whether the loop reads on after a reply.
    enum class Next {
        read,
        stop
    };

    virtual ~BrandReadout() = default;

    /// Before each read of the plan; throws when the run must not go on.
    virtual void beforeRead() {}
    /// After the reply's record was kept. The brand may replace the reply and its record (a read
    /// repeated after an authorization) or stop the reading. `read`, `reply` and `recordIndex` are
    /// locals of the controller's read loop, the coroutine that awaits this one, so they outlive it.
    [[nodiscard]] virtual QCoro::Task<Next> onReply(const ReadPlanEntry& read, DoipReadResult& reply,
                                                    std::size_t& recordIndex);
    /// The decoded fields of a positive reply; the brand may give its record a decoding.
    virtual Json decode(const ReadPlanEntry& read, const DoipReadResult& reply, std::size_t recordIndex) = 0;
    /// True when decoded fields join the decoded values read by read, false when only the final
    /// decoding publishes them.
    virtual bool publishesEachRead() const { return true; }
    /// True when the failed read ends the reading but keeps the readout; the brand records why.
    virtual bool keepsReadoutAfter(const ReadPlanEntry& /*read*/, const std::exception_ptr& /*failure*/) {
        return false;
    }
    /// After the plan's reads, when the run was not failed; `plan` is a local of the controller's run,
    /// the coroutine that awaits this one.
    [[nodiscard]] virtual QCoro::Task<> afterReads(const std::vector<ReadPlanEntry>& plan);
    /// At the end of every run, also a failed or stopped one; `runSucceeded`: neither.
    [[nodiscard]] virtual QCoro::Task<> finish(bool runSucceeded);

    /// The user stopped the run (`closing`: the controller goes away): end what waits on a service.
    virtual void stopService(bool /*closing*/) {}
    /// Wakes a read of the brand's own that is in progress.
    virtual void stopReads() {}
};

} // namespace kelvara
