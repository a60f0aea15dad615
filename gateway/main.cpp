// tarnel_gateway: HTTP access to Modbus, S7 and OPC UA devices on port 9600.
#include "app.h"

int main(int argc, char** argv) { tarnel::runDaemon(argc, argv, tarnel::standardConnectors()); }
