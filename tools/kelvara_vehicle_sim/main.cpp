// A simulated vehicle for demos and tests: loads a scenario and serves DoIP until stopped.
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "sim/battery_controller_script.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/doip_identification_responder.h"
#include "sim/sim_tls_identity.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include <iostream>
#include <memory>
#include <optional>

// Reads the options, builds the gateway and the identification responder from the scenario, binds
// them, and runs the event loop. Bad options or a bad scenario end with exit code 2, and a failed
// bind ends with 1.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Serves a simulated vehicle's DoIP gateway from a JSON scenario.");
    parser.addHelpOption();
    const QCommandLineOption scenarioOption("scenario", "Scenario JSON file.", "file");
    const QCommandLineOption addressOption("address", "IPv4 address to listen on (default 127.0.0.1).", "address",
                                           "127.0.0.1");
    const QCommandLineOption portOption("port", "TCP port (default 13400; 0 picks a free one).", "port", "13400");
    const QCommandLineOption udpAddressOption(
        "udp-address", "IPv4 address for identification requests (default 0.0.0.0, which also hears broadcasts).",
        "address", "0.0.0.0");
    const QCommandLineOption udpPortOption("udp-port", "UDP port for identification requests (default 13400).", "port",
                                           "13400");
    const QCommandLineOption noUdpOption("no-udp", "Do not answer identification requests.");
    parser.addOption(udpAddressOption);
    parser.addOption(udpPortOption);
    parser.addOption(noUdpOption);
    parser.addOption(scenarioOption);
    parser.addOption(addressOption);
    parser.addOption(portOption);
    parser.process(app);

    if (!parser.isSet(scenarioOption)) {
        std::cerr << "kelvara_vehicle_sim: --scenario is required\n";
        return 2;
    }
    // QHostAddress reports a non-IPv4 protocol for text it cannot parse. The check below therefore
    // rejects bad addresses as well as IPv6 ones, and refuses ports above 65535 before the casts
    // to quint16.
    const QHostAddress address(parser.value(addressOption));
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    const QHostAddress udpAddress(parser.value(udpAddressOption));
    bool udpPortOk = false;
    const uint udpPort = parser.value(udpPortOption).toUInt(&udpPortOk);
    if (address.protocol() != QAbstractSocket::IPv4Protocol || !portOk || port > 65535 ||
        udpAddress.protocol() != QAbstractSocket::IPv4Protocol || !udpPortOk || udpPort > 65535) {
        std::cerr << "kelvara_vehicle_sim: invalid --address or --port\n";
        return 2;
    }

    // The battery controller script answers through the gateway's hooks, so it outlives the gateway.
    std::optional<kelvara::sim::BatteryControllerScript> batteryController;
    std::unique_ptr<kelvara::sim::DoipGatewaySimulator> gateway;
    // Declared after the gateway, so it is destroyed before the gateway. It keeps the pointer
    // handed to it through reportGateway.
    kelvara::sim::DoipIdentificationResponder responder;
    try {
        const auto text = kelvara::readFile(parser.value(scenarioOption).toStdString());
        const auto scenario = kelvara::parseJson(text, "scenario");
        // A scenario with tls set to true gets a gateway with a generated identity; a missing tls
        // member counts as false.
        gateway = kelvara::optionalBool(scenario, "tls").value_or(false)
                      ? std::make_unique<kelvara::sim::DoipGatewaySimulator>(
                            kelvara::sim::makeSimTlsIdentity("Kelvara simulated vehicle"))
                      : std::make_unique<kelvara::sim::DoipGatewaySimulator>();
        gateway->loadScenario(scenario);
        // The battery controller is created and hooked into the gateway only when the scenario has
        // this member.
        if (const auto* member = kelvara::optionalMember(scenario, "batteryController")) {
            batteryController = kelvara::sim::BatteryControllerScript::fromJson(*member);
            batteryController->install(*gateway);
        }
        responder.loadScenario(scenario);
        responder.reportGateway(gateway.get());
    } catch (const std::exception& error) {
        std::cerr << "kelvara_vehicle_sim: " << error.what() << "\n";
        return 2;
    }
    // With port 0 the gateway takes a free port, so the line printed at the end reports
    // gateway->port() rather than the requested number.
    if (!gateway->listen(address, static_cast<quint16>(port))) {
        std::cerr << "kelvara_vehicle_sim: cannot listen on " << address.toString().toStdString() << ":" << port
                  << "\n";
        return 1;
    }
    // With --no-udp the responder is still loaded but never bound, and only the TCP line is
    // printed.
    if (!parser.isSet(noUdpOption)) {
        if (!responder.listen(udpAddress, static_cast<quint16>(udpPort))) {
            std::cerr << "kelvara_vehicle_sim: cannot bind udp " << udpAddress.toString().toStdString() << ":"
                      << udpPort << "\n";
            return 1;
        }
        // The UDP line is printed before the TCP line, and each appears only after its bind has
        // succeeded.
        std::cout << "listening udp " << udpAddress.toString().toStdString() << ":" << responder.port() << std::endl;
    }
    std::cout << "listening tcp " << address.toString().toStdString() << ":" << gateway->port() << std::endl;
    return app.exec();
}
