// The network-preparation mode as a program of its own, started elevated through pkexec.
#include "host/vehicle_network_mode.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return kelvara::runVehicleNetworkMode(arguments, std::cout);
}
