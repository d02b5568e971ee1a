// A simulated vehicle for demos and tests: loads a scenario and serves DoIP until stopped.
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "support/doip_gateway_simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include <iostream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Serves a simulated vehicle's DoIP gateway from a JSON scenario.");
    parser.addHelpOption();
    const QCommandLineOption scenarioOption("scenario", "Scenario JSON file.", "file");
    const QCommandLineOption addressOption("address", "IPv4 address to listen on (default 127.0.0.1).", "address",
                                           "127.0.0.1");
    const QCommandLineOption portOption("port", "TCP port (default 13400; 0 picks a free one).", "port", "13400");
    parser.addOption(scenarioOption);
    parser.addOption(addressOption);
    parser.addOption(portOption);
    parser.process(app);

    if (!parser.isSet(scenarioOption)) {
        std::cerr << "kelvara_vehicle_sim: --scenario is required\n";
        return 2;
    }
    const QHostAddress address(parser.value(addressOption));
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (address.protocol() != QAbstractSocket::IPv4Protocol || !portOk || port > 65535) {
        std::cerr << "kelvara_vehicle_sim: invalid --address or --port\n";
        return 2;
    }

    kelvara::test::DoipGatewaySimulator gateway;
    try {
        const auto text = kelvara::readFile(parser.value(scenarioOption).toStdString());
        gateway.loadScenario(kelvara::parseJson(text, "scenario"));
    } catch (const std::exception& error) {
        std::cerr << "kelvara_vehicle_sim: " << error.what() << "\n";
        return 2;
    }
    if (!gateway.listen(address, static_cast<quint16>(port))) {
        std::cerr << "kelvara_vehicle_sim: cannot listen on " << address.toString().toStdString() << ":" << port
                  << "\n";
        return 1;
    }
    std::cout << "listening tcp " << address.toString().toStdString() << ":" << gateway.port() << std::endl;
    return app.exec();
}
